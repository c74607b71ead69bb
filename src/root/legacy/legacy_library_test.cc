/*
 * Checks the library's start and stop counts, the facts and hooks it publishes, the version table
 * and brand detection, through the public calls and the counters in detail. Counts, configuration,
 * detected brand and environment belong to the whole process, so a test that changes them gives
 * back its references and clears its settings before it ends; otherwise the next one would not
 * begin from a stopped library. Most tests follow one path: take a reference or initialise, read
 * the published state while it exists, then release. The table-driven ones call plain functions
 * and need no start.
 */
#include "root/legacy/legacy_library.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <set>
#include <string>

#include "root/legacy/legacy_config.h"
#include "root/legacy/legacy_folders.h"
#include "root/legacy/legacy_paths.h"
#include "root/legacy/legacy_registry.h"
#include "root/legacy/legacy_runtime.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::root {
namespace {

// Two counts are followed here: references, which keep the configuration alive, and
// initialisations, which keep the global lock and the runtime's set-up alive. With two of each,
// the first release must change nothing but its count and the second must tear down.
TEST(LegacyLibrary, ReferenceCountedStartAndStop) {
  // A reference left over from an earlier test would shift the counts below, so the test stops
  // here if there is one.
  ASSERT_FALSE(detail::library_started());
  ASSERT_EQ(AddRefLibrary(1), 0u);
  legacy_configuration* configuration = library_configuration();
  ASSERT_NE(configuration, nullptr);
  EXPECT_EQ(AddRefLibrary(1), 0u);
  EXPECT_EQ(detail::library_references(), 2);
  EXPECT_EQ(detail::runtime_references(), 1);  // started once

  EXPECT_EQ(Initialize(), 0u);
  // The lock's address is kept to show that the second Initialize does not replace it, as
  // replacing it would strand a thread that holds the first one.
  CLock* global = detail::global_lock();
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(Initialize(), 0u);
  EXPECT_EQ(detail::global_lock(), global);  // nested calls only count
  EXPECT_EQ(detail::runtime_initializations(), 1);
  EXPECT_EQ(detail::library_initializations(), 2);

  // Initialisations go 2, 1, 0: the lock is still there after the first call and gone after the
  // second.
  EXPECT_EQ(Uninitialize(), 0u);
  EXPECT_NE(detail::global_lock(), nullptr);
  EXPECT_EQ(Uninitialize(), 0u);
  EXPECT_EQ(detail::global_lock(), nullptr);
  EXPECT_EQ(detail::runtime_initializations(), 0);
  EXPECT_EQ(library_configuration(), configuration);  // strings survive Uninitialize

  // An argument of 0 gives a reference back. The count goes from 2 to 1, so the library is still
  // started; the next call reaches 0, which drops the configuration and the runtime reference with
  // it.
  EXPECT_EQ(AddRefLibrary(0), 0u);
  EXPECT_TRUE(detail::library_started());
  EXPECT_EQ(AddRefLibrary(0), 0u);
  EXPECT_FALSE(detail::library_started());
  EXPECT_EQ(library_configuration(), nullptr);
  EXPECT_EQ(detail::runtime_references(), 0);

  // A new reference starts afresh.
  EXPECT_EQ(AddRefLibrary(1), 0u);
  EXPECT_TRUE(detail::library_started());
  EXPECT_EQ(AddRefLibrary(0), 0u);
  EXPECT_FALSE(detail::library_started());
}

// Initialize on a stopped library takes a reference itself, and the matching Uninitialize returns
// it. A caller that uses just this pair therefore ends with a stopped library and a count of 0.
TEST(LegacyLibrary, InitializeWithoutReferenceTakesItsOwn) {
  ASSERT_EQ(Initialize(), 0u);
  EXPECT_TRUE(detail::library_started());
  EXPECT_EQ(detail::library_references(), 1);
  EXPECT_EQ(Uninitialize(), 0u);
  EXPECT_FALSE(detail::library_started());
  EXPECT_EQ(detail::library_references(), 0);
}

// Surplus releases succeed and leave the counts at 0. A count of -1 would make the next real
// reference look like no reference. The argument 7 adds no reference either.
TEST(LegacyLibrary, ReleaseOfStoppedLibraryKeepsZero) {
  EXPECT_EQ(AddRefLibrary(0), 0u);
  EXPECT_EQ(detail::library_references(), 0);
  EXPECT_EQ(AddRefLibrary(7), 0u);
  EXPECT_EQ(detail::library_references(), 0);
  EXPECT_EQ(Uninitialize(), 0u);
  EXPECT_EQ(detail::library_initializations(), 0);
}

TEST(LegacyLibrary, WindowDefaultsFromAllocationGranularity) {
  ASSERT_EQ(AddRefLibrary(1), 0u);
  // With a granularity of 65536 bytes the capacity is 6000 granules (65536 * 6000 = 393216000) and
  // the budget is two (131072).
  EXPECT_EQ(default_window_capacity(), 393'216'000u);
  EXPECT_EQ(window_budget(), 131'072u);
  AddRefLibrary(0);
}

TEST(LegacyLibrary, StartUpPublishesTheFeatureWordAndFacts) {
  ASSERT_EQ(Initialize(), 0u);
  EXPECT_NE(legacy_cpu_info().features, 0u);
  // The word is a separate atomic copy of the feature bits, so both must agree once start-up is
  // over.
  EXPECT_EQ(cpu_feature_word.load(), legacy_cpu_info().features);
  const platform_facts& facts = legacy_platform_facts();
  EXPECT_EQ(facts.allocation_granularity, 65536u);
  // With --all, nproc counts the installed processors, whatever share of them this process may
  // use.
  EXPECT_EQ(facts.logical_processors, std::stoul(test::run_command("nproc --all")));
  // Counts physical cores that are online: lines marked Y are kept, cut down to the core number,
  // and repeats are dropped. Two hardware threads of one core give two lines but count as 1.
  EXPECT_EQ(facts.processor_count,
            std::stoul(test::run_command("lscpu -p=CORE,ONLINE | grep ',Y' | cut -d, -f1 | sort -u | wc -l")));
  EXPECT_EQ(facts.os_version_code, 30);  // the layer's default Windows 10.0.19045
  // The comparison includes the code itself: 30 passes on a system with code 30, and 31 does not.
  EXPECT_TRUE(IsOsVersionAtLeast(30));
  EXPECT_FALSE(IsOsVersionAtLeast(31));
  // The mapping registry exists between Initialize and the last Uninitialize, hence the null check
  // after the call below.
  EXPECT_NE(legacy_mappings(), nullptr);
  EXPECT_EQ(self_protection_device(), platform::INVALID_HANDLE_VALUE);  // no product driver here
  EXPECT_NE(native_calls().RtlGetVersion, nullptr);
  EXPECT_EQ(native_calls().NtCreateFile, nullptr);  // native opens are absent: Win32 fallbacks
  Uninitialize();
  EXPECT_EQ(legacy_mappings(), nullptr);
}

// The rows sit on the edges between codes. Build 0x10000000 + 2221 is larger than 2222 as a whole
// number, yet must give 3 and not 4, so its high bits may not take part in the comparison.
// Versions past the last known step keep the highest code: 10.0.26100 and 11.0 both give 35, like
// 10.0.22631.
TEST(LegacyLibrary, VersionCodes) {
  const struct {
    bool nt;
    std::uint32_t major, minor, build;
    std::int32_t code;
  } cases[] = {
      {false, 4, 0, 950, 1},    {false, 4, 0, 1111, 2},   {false, 4, 10, 0x10000000 + 2221, 3},
      {false, 4, 10, 2222, 4},  {false, 4, 90, 3000, 5},  {false, 5, 0, 0, 0},
      {true, 4, 0, 1381, 10},   {true, 5, 0, 2195, 11},   {true, 5, 2, 3790, 12},
      {true, 6, 0, 6002, 13},   {true, 6, 1, 7601, 14},   {true, 6, 2, 9200, 15},
      {true, 6, 3, 9600, 16},   {true, 6, 4, 9841, 17},   {true, 8, 0, 0, 17},
      {true, 10, 0, 10240, 17}, {true, 10, 0, 10586, 18}, {true, 10, 0, 14393, 19},
      {true, 10, 0, 15063, 20}, {true, 10, 0, 16299, 21}, {true, 10, 0, 17134, 22},
      {true, 10, 0, 17763, 23}, {true, 10, 0, 18362, 24}, {true, 10, 0, 18363, 25},
      {true, 10, 0, 19041, 26}, {true, 10, 0, 19042, 27}, {true, 10, 0, 19043, 28},
      {true, 10, 0, 19044, 29}, {true, 10, 0, 19045, 30}, {true, 10, 0, 19046, 31},
      {true, 10, 0, 19047, 32}, {true, 10, 0, 22000, 33}, {true, 10, 0, 22621, 34},
      {true, 10, 0, 22631, 35}, {true, 10, 0, 26100, 35}, {true, 11, 0, 0, 35},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share one expectation.
    SCOPED_TRACE(::testing::Message() << (c.nt ? "NT " : "") << c.major << "." << c.minor << "." << c.build);
    EXPECT_EQ(classify_os_version(c.nt, c.major, c.minor, c.build), c.code);
  }
}

std::uint32_t returns_five(void*) { return 5; }

// The volatile read has to be carried out even though its value hardly matters; without it the
// compiler could drop or move the access that is meant to fault.
std::uint32_t touches_forbidden_page(void* page) { return *static_cast<volatile std::uint32_t*>(page); }

TEST(LegacyLibrary, GuardedCallHook) {
  // The hooks need a runtime reference and no more; neither AddRefLibrary nor Initialize is called
  // in this test.
  ASSERT_EQ(AddRefRuntime(1), 0u);
  const runtime_hooks& hooks = legacy_hooks();
  // A page mapped without access rights faults on a read for certain, while its address stays
  // reserved, so no other allocation can land there and make the read succeed.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  const guarded_pair fine{returns_five, nullptr};
  const guarded_pair faulting{touches_forbidden_page, page};
  const guarded_pair empty{nullptr, nullptr};
  EXPECT_EQ(hooks.guarded_call(&fine), 5u);
  // The fault is caught inside the hook and comes back as the code 42003 in place of the
  // function's result; the test process goes on running.
  EXPECT_EQ(hooks.guarded_call(&faulting), 42003u);
  // A pair without a function and a missing pair give the same code, 160, and nothing is called.
  EXPECT_EQ(hooks.guarded_call(&empty), 160u);
  EXPECT_EQ(hooks.guarded_call(nullptr), 160u);
  munmap(page, 4096);
  void* block = hooks.allocate(64);
  EXPECT_NE(block, nullptr);
  hooks.release(block);
  EXPECT_EQ(hooks.page_size, legacy_platform_facts().page_size);
  AddRefRuntime(0);
}

// The same thread locks twice, which would hang on a lock that is not recursive. Each Lock needs
// its own Unlock. The calls go through the base class, as other users of a CLock would make them.
TEST(LegacyLibrary, CriticalSectionLock) {
  CLockCS lock;
  CLock& as_lock = lock;
  EXPECT_EQ(as_lock.Lock(), 0u);
  EXPECT_EQ(as_lock.Lock(), 0u);  // recursive
  EXPECT_EQ(as_lock.Unlock(), 0u);
  EXPECT_EQ(as_lock.Unlock(), 0u);
}

// The three letters "qel" are replaced by the brand's prefix and take over their case pattern: qel
// gives orb, Qel gives Orb, QEL gives ORB, and the mixed QeL falls back to Orb. A name without
// these letters gets the prefix in front, after any leading device path. The empty brand leaves
// names as they are.
TEST(LegacyBrand, DeviceNames) {
  const brand_record none{};
  const brand_record orbis{1, L"orb", L"orbis", L"orbis5.ini"};
  const struct {
    const wchar_t* name;
    const brand_record* brand;
    const wchar_t* out;
  } cases[] = {
      {L"qelSP", &none, L"qelSP"},
      {L"qelSP", &orbis, L"orbSP"},
      {L"\\\\.\\qelMonFltProxy", &orbis, L"\\\\.\\orbMonFltProxy"},
      {L"QelSP", &orbis, L"OrbSP"},
      {L"QELSP", &orbis, L"ORBSP"},
      {L"QeLSP", &orbis, L"OrbSP"},
      {L"USNTracker", &orbis, L"orbUSNTracker"},
      {L"USNTracker", &none, L"USNTracker"},
      {L"\\\\?\\USNTracker", &orbis, L"\\\\?\\orbUSNTracker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.name)));
    EXPECT_EQ(detail::format_device_name(c.name, *c.brand), c.out);
  }
}

// Install folders are tried before file names, for the executable and for the library module.
// Folder comparison ignores case and must end at a separator, so "/opt/Kestrel2" does not belong
// to the folder "/opt/Kestrel". The result is the brand's row, or -1 when nothing matches.
TEST(LegacyBrand, DetectionByInstallFolderThenFileName) {
  // Stands in for the lookup of install folders by row. Rows without a folder return no value, and
  // row 3 ends in a separator on purpose.
  auto folders = [](int row) -> std::optional<std::wstring> {
    if (row == 2) return L"/opt/Kestrel";
    if (row == 3) return L"/opt/lumen/";
    return std::nullopt;
  };
  const struct {
    const wchar_t* name;
    detail::brand_inputs inputs;
    int row;
  } cases[] = {
      {L"executable in an install folder", {L"/OPT/kestrel/bin/tool", L"", folders}, 2},
      {L"folder ending in a separator", {L"/opt/lumen/tool", L"", folders}, 3},
      {L"folder only a prefix of a name", {L"/opt/Kestrel2/tool", L"", folders}, -1},
      {L"library module in an install folder", {L"/usr/bin/tool", L"/opt/Kestrel/lib.so", folders}, 2},
      {L"file name with a brand word", {L"/usr/bin/OrbisHelper", L"", folders}, 1},
      {L"file name with a prefix", {L"/usr/bin/qelUpdate", L"", folders}, 0},
      {L"library file name", {L"/usr/bin/tool", L"/usr/lib/lumenCore.so", folders}, 3},
      {L"nothing matches", {L"/usr/bin/bugreport", L"/usr/bin/bugreport", folders}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.name)));
    EXPECT_EQ(detail::match_brand(c.inputs), c.row);
  }
}

TEST(LegacyBrand, ProductKeyOfDetectedBrand) {
  // The detected brand is remembered between calls, so an earlier result has to be dropped before
  // the default can be observed.
  detail::forget_brand();
  wchar_t key[256];
  ASSERT_EQ(GetProductRegistryKey(key, 256), 0u);
  EXPECT_STREQ(key, L"Software\\BEXAL Software\\Bexal");  // the maker's own brand by default
  EXPECT_EQ(detected_brand().row, -1);
  // No folder lookup is passed, which leaves the file name as the only thing to match.
  detail::detect_brand_from({L"/usr/bin/kestrelTool", L"", {}});
  ASSERT_EQ(GetProductRegistryKey(key, 256), 0u);
  EXPECT_STREQ(key, L"Software\\BEXAL Software\\Kestrel");
  EXPECT_EQ(detected_brand().prefix, L"kst");
  EXPECT_EQ(FormatDeviceName(L"qelSP"), L"kstSP");
  // The key has 31 characters and needs 32 with its terminator, so room for 10 is refused with
  // 122.
  EXPECT_EQ(GetProductRegistryKey(key, 10), 122u);
  // Later tests open the default brand's key and would miss it if this brand stayed in place.
  detail::forget_brand();
}

}  // namespace
}  // namespace qel::root

namespace qel::root {
namespace {

// Initialize fills in the variable when it is absent. The variable holds the folder without a
// closing separator, whereas the configuration stores it with one.
TEST(LegacyLibrary, MissingSystemRootIsSetToTheWindowsFolder) {
  unsetenv("SystemRoot");
  ASSERT_EQ(Initialize(), 0u);
  const char* value = getenv("SystemRoot");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::string(value), test::sandbox_path("var/lib/qel/windows"));
  // The configuration has to be read before Uninitialize, which gives back the last reference here
  // and frees it.
  EXPECT_EQ(library_configuration()->windows_folder, to_wide(test::sandbox_path("var/lib/qel/windows/")));
  Uninitialize();
  unsetenv("SystemRoot");
}

TEST(LegacyLibrary, VirtualMemoryHooksAndUsableProcessors) {
  ASSERT_EQ(Initialize(), 0u);
  const runtime_hooks& hooks = legacy_hooks();
  void* base = nullptr;
  ASSERT_EQ(hooks.reserve_commit(&base, 65536, 0x3000 /* MEM_RESERVE | MEM_COMMIT */, 0x04 /* PAGE_READWRITE */), 0u);
  ASSERT_NE(base, nullptr);
  // Writing the last byte (65536 - 1) shows that the whole block is committed and writable, not
  // just its first page.
  static_cast<char*>(base)[65535] = 1;
  EXPECT_EQ(hooks.virtual_release(base, 65536, 0x8000 /* MEM_RELEASE: the size goes as 0 */), 0u);
  // A missing address slot, a size of 0 and a null address to release are each refused with 87.
  EXPECT_EQ(hooks.reserve_commit(nullptr, 4096, 0x3000, 0x04), 87u);
  EXPECT_EQ(hooks.reserve_commit(&base, 0, 0x3000, 0x04), 87u);
  EXPECT_EQ(hooks.virtual_release(nullptr, 0, 0x8000), 87u);
  // Without --all, nproc counts the processors this process may run on, which can be fewer than
  // the installed ones.
  EXPECT_EQ(legacy_platform_facts().usable_processors, std::stoul(test::run_command("nproc")));
  Uninitialize();
}

// Follows the folders from registry value and environment to the finished configuration. The file,
// the value and TEMP must be in place before Initialize, because that call works the folders out.
TEST(LegacyLibrary, FoldersOfThisMachine) {
  // The product key holds the data folder; the settings file is in it.
  const std::string data = test::sandbox_path("product/data");
  test::write_file(data + "/bexal5.ini", "[x]\n");
  platform::HKEY key = nullptr;
  bool created = false;
  ASSERT_EQ(RegOpenKeyByName(platform::HKEY_LOCAL_MACHINE, nullptr, L"Software\\BEXAL Software\\Bexal",
                             platform::KEY_ALL_ACCESS, &key, &created),
            0u);
  // Registry text is stored as UTF-16LE in two-byte units, unlike wchar_t here, so it is converted
  // and given a two-byte terminator. The size passed below counts bytes, terminator included.
  const std::string bytes = to_utf16le(to_wide(data)) + std::string(2, '\0');
  platform::RegSetValueExW(key, L"DataFolder", 0, platform::REG_SZ,
                           reinterpret_cast<const platform::BYTE*>(bytes.data()),
                           static_cast<platform::DWORD>(bytes.size()));
  platform::RegCloseKey(key);
  setenv("TEMP", test::sandbox_path("tmp").c_str(), 1);

  detail::reset_system_access();
  ASSERT_EQ(Initialize(), 0u);
  // This reference is valid until Uninitialize, so every comparison with it comes before that
  // call.
  const legacy_configuration& c = *library_configuration();
  std::wstring executable;
  ASSERT_EQ(GetModulePath(nullptr, false, &executable), 0u);
  std::wstring image_folder = executable;
  // Cuts the file name off the executable's path, which leaves the folder expected as the fallback
  // for the program folder.
  RemoveLastPathComponent(image_folder);
  EXPECT_EQ(c.data_folder, to_wide(data));
  EXPECT_EQ(c.settings_file, to_wide(data + "/bexal5.ini"));
  EXPECT_EQ(c.program_folder, image_folder);  // no qelCmnOS.dll beside the tests
  EXPECT_EQ(c.temp_folder, to_wide(test::sandbox_path("tmp/_bexal_")));
  EXPECT_EQ(c.log_folder, to_wide(data));  // no "log" folder: the data folder itself
  Uninitialize();
  unsetenv("TEMP");
}

}  // namespace
}  // namespace qel::root
