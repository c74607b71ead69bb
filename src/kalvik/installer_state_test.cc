/*
 * Checks how the installer state is built from registry values and setup.ini, and how a missing or
 * damaged setup.ini is restored from a backup kept in the registry. Tests that need stored data
 * put it into the registry and the sandbox before they call the code, because folders, setup data
 * and the persistent identity are read at the time of the call or construction. Later steps of a
 * test often add to or overwrite what earlier steps stored, so the order of the steps matters.
 * Further tests ask which groups count as installed, both for setup data held in memory and for
 * new-style products that have a vantrel.ini.
 */
#include "kalvik/installer_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "kalvik/ini_caches.h"
#include "kalvik/testing/installer_fixture.h"
#include "platform/testing/fault_injection.h"
#include "platform/winerror.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::kalvik {
namespace {

namespace p = qel::platform;
using namespace testing;
using qel::test::read_file;
using qel::test::sandbox_path;
using qel::test::write_file;

// Complete setup data: the edition, the product id, one group and a current version are all
// present, so a build that reads this text has no reason to restore the file. Directory and
// Launcher together give the launcher path setup/Next/go.exe that the build test expects.
const std::string kGoodIni =
    "[Common]\nEdition=1\nProductId=lumiscan-qx\n[NewInstaller]\nDirectory=Next\nLauncher=go.exe\n"
    "[parts.program.current]\nname=qx\nversion=2300\n[parts.program.groups]\nkvr_gen_core=1\n";

// The product key names the sandbox's folders; setup.ini is written when given.
void install(const std::string& setup_ini = kGoodIni) {
  put_text(kProductKey, L"ProgramFolder", in_sandbox("program"));
  put_text(kProductKey, L"DataFolder", in_sandbox("data"));
  put_text(kProductKey, L"SetupFolder", in_sandbox("setup"));
  // An empty text writes nothing, so neither setup.ini nor its folder is made here. The restore
  // tests rely on this to begin without the file.
  if (!setup_ini.empty()) write_file(sandbox_path("setup/setup.ini"), setup_ini);
}

// The registry type is a parameter because the restore accepts REG_BINARY but must refuse a text
// value; see RestoreFailures.
void put_backup(p::DWORD type, const std::string& bytes) {
  put(p::HKEY_LOCAL_MACHINE, kProductKey, L"SetupIniBackup", type, bytes);
}

// Gathers the four output arguments of find_install_folders and its result, so that a test can
// check them after one call.
struct folders {
  std::wstring program, data, setup, browser;
  bool found = false;
};
// The folders passed as start are handed to the lookup as its output arguments. A test can thus
// fill one beforehand and see whether the lookup leaves it alone when the registry has no value
// for it.
folders find(const std::vector<detail::FolderCandidate>& candidates, folders start = {}) {
  start.found = detail::find_install_folders(candidates, start.program, start.data, start.setup, start.browser);
  return start;
}

TEST(InstallerFolders, ProductKeyValues) {
  // Brand 4 adds no legacy keys, so the product key is the single candidate, and with an empty
  // product key the list is empty, as the last check shows.
  const auto candidates = detail::install_folder_candidates(4, kProductKey);
  ASSERT_EQ(candidates.size(), 1u);
  put_text(kProductKey, L"ProgramFolder", L"/opt/qx");
  EXPECT_FALSE(find(candidates).found) << "no DataFolder";
  put_text(kProductKey, L"DataFolder", L"/var/qx");
  // The fourth folder starts as "kept" to show that a missing JZBProgramFolder leaves the caller's
  // value in place, whereas a missing SetupFolder is replaced by the program folder joined with
  // "setup".
  folders f = find(candidates, {{}, {}, {}, L"kept"});
  EXPECT_TRUE(f.found);
  EXPECT_EQ(f.program, L"/opt/qx");
  EXPECT_EQ(f.data, L"/var/qx");
  EXPECT_EQ(f.setup, L"/opt/qx/setup") << "no SetupFolder";
  EXPECT_EQ(f.browser, L"kept") << "no JZBProgramFolder";
  put_text(kProductKey, L"SetupFolder", L"/opt/setup");
  put_text(kProductKey, L"JZBProgramFolder", L"/opt/browser");
  f = find(candidates);
  EXPECT_EQ(f.setup, L"/opt/setup");
  EXPECT_EQ(f.browser, L"/opt/browser");
  EXPECT_TRUE(detail::install_folder_candidates(4, L"").empty());
}

TEST(InstallerFolders, ThirtyTwoBitViewIsTriedSecond) {
  // The layer keeps one tree for both views; failing the first read shows the second view.
  put_text(kProductKey, L"ProgramFolder", L"/opt/qx");
  put_text(kProductKey, L"DataFolder", L"/var/qx");
  p::testing::failure_scope scope;
  // One injected failure uses up the read in the default view, so the folder must come from the
  // second view. The later count of 2 fails the reads in both views, and nothing is found.
  p::testing::inject_failure("RegQueryValueExW", p::ERROR_ACCESS_DENIED, 1, "ProgramFolder");
  EXPECT_TRUE(find(detail::install_folder_candidates(4, kProductKey)).found);
  p::testing::inject_failure("RegQueryValueExW", p::ERROR_ACCESS_DENIED, 2, "ProgramFolder");
  EXPECT_FALSE(find(detail::install_folder_candidates(4, kProductKey)).found);
}

// Every candidate is tried in the default view before any in the 32-bit view: when the product
// key fails in the default view, a legacy key of the default view wins over the product key of
// the 32-bit view.
TEST(InstallerFolders, DefaultViewOfEveryCandidateComesFirst) {
  put_text(kProductKey, L"ProgramFolder", L"/opt/qx");
  put_text(kProductKey, L"DataFolder", L"/var/qx");
  put_text(L"Software\\Velmora Software\\Bexal", L"ProgramFolder", L"/opt/bexal");
  put_text(L"Software\\Velmora Software\\Bexal", L"DataFolder", L"/var/bexal");
  p::testing::failure_scope scope;
  // With brand 1 the candidates are the product key and the legacy keys. The single failure hits
  // the product key's first read; the next candidate read in the default view is the Bexal key, so
  // /opt/bexal is expected although /opt/qx would be readable in the other view.
  p::testing::inject_failure("RegQueryValueExW", p::ERROR_ACCESS_DENIED, 1, "ProgramFolder");
  const folders f = find(detail::install_folder_candidates(1, kProductKey));
  EXPECT_TRUE(f.found);
  EXPECT_EQ(f.program, L"/opt/bexal");
  EXPECT_EQ(f.data, L"/var/bexal");
}

TEST(InstallerFolders, LegacyKeysOfBrandOne) {
  // An empty product key adds no candidate, so just the three legacy keys remain, the one without
  // a version first and then 5.0 before 4.0. A product key makes it four.
  const auto candidates = detail::install_folder_candidates(1, L"");
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0].key, L"Software\\Velmora Software\\Bexal");
  EXPECT_EQ(candidates[1].key, L"Software\\Velmora Software\\Bexal\\5.0");
  EXPECT_EQ(candidates[2].key, L"Software\\Velmora Software\\Bexal\\4.0");
  EXPECT_EQ(detail::install_folder_candidates(1, kProductKey).size(), 4u);

  // The 4.0 key has its own value name for the program folder and is accepted without a data
  // folder. The 5.0 key is not: with ProgramFolder alone it is passed over, although it stands
  // earlier in the list.
  put_text(L"Software\\Velmora Software\\Bexal\\4.0", L"Bexal4ProgramFolder", L"/opt/bexal4");
  put_text(L"Software\\Velmora Software\\Bexal\\5.0", L"ProgramFolder", L"/opt/bexal5");  // no DataFolder
  folders f = find(candidates);
  EXPECT_TRUE(f.found);
  EXPECT_EQ(f.program, L"/opt/bexal4");
  EXPECT_EQ(f.data, L"") << "the 4.0 key names no data folder";
  // Now the 5.0 key is complete and wins over 4.0. The key without a version still loses in spite
  // of its first place, because it has a ProgramFolder but no DataFolder.
  put_text(L"Software\\Velmora Software\\Bexal\\5.0", L"DataFolder", L"/var/bexal5");
  put_text(L"Software\\Velmora Software\\Bexal", L"ProgramFolder", L"/opt/bexal");
  f = find(candidates);
  EXPECT_EQ(f.program, L"/opt/bexal5");
  EXPECT_EQ(f.data, L"/var/bexal5");
}

TEST(InstallerState, BuildFillsFoldersPathsAndSetup) {
  install();
  State state;
  ASSERT_TRUE(BuildInstallerState(state));
  EXPECT_EQ(state.program_folder, in_sandbox("program"));
  EXPECT_EQ(state.data_folder, in_sandbox("data"));
  EXPECT_EQ(state.setup_folder, in_sandbox("setup"));
  EXPECT_EQ(state.kalvik_dll_path, in_sandbox("setup/Kalvik.dll"));
  EXPECT_EQ(state.kalvik_exe_path, in_sandbox("setup/kalvik.exe"));
  EXPECT_EQ(state.launcher_path, in_sandbox("setup/Next/go.exe"));
  EXPECT_EQ(state.setup.setup_ini_path, in_sandbox("setup/setup.ini"));
  // The ini's version 2300 is 0x08FC and appears as the low 16 bits of the result. The upper half,
  // 0x0A03, does not come from the ini text.
  EXPECT_EQ(state.setup.components.at(L"program").current.version, 0x0A0308FCu);
}

TEST(InstallerState, NoFoldersNoState) {
  State state;
  EXPECT_FALSE(BuildInstallerState(state));
}

// The restore writes exactly the backup's bytes, whatever made it necessary.
TEST(InstallerState, RestoresSetupIniFromTheBackup) {
  // The backup is UTF-16 with a byte order mark and carries a Cookie that none of the damaged
  // files has. Finding that cookie in the state proves that the setup data was read again after
  // the restore.
  const std::string backup = utf16_with_bom(kGoodIni + "[Common]\nCookie=from-backup\n");
  // Each text lacks or spoils one thing that the restore check looks at. The version of -1 counts
  // as no version, because in 32 bits it is 0xFFFFFFFF, the value NeedsRestore tests as well.
  const std::string damaged[] = {
      "",                                                                                                // missing
      "[Common]\nProductId=lumiscan-qx\n",                                                               // no edition
      "[Common]\nEdition=1\n[parts.program.groups]\ng=1\n[parts.program.current]\nname=x\nversion=1\n",  // no id
      "[Common]\nEdition=1\nProductId=x\n[parts.program.current]\nname=x\nversion=1\n",                  // no groups
      "[Common]\nEdition=1\nProductId=x\n[parts.program.current]\nname=x\nversion=-1\n[parts.program.groups]\ng=1\n",
      // Complete but for a number that does not convert (the mended fault).
      "[Common]\nEdition=1\nProductId=x\n[parts.program.current]\nname=x\nversion=5\n[parts.program.groups]\ng=1\n"
      "[product.parts.current]\nsetup=s,abc,0\n",
  };
  for (const std::string& content : damaged) {
    SCOPED_TRACE(content);
    ::unlink(sandbox_path("setup/setup.ini").c_str());
    // For the first entry, the empty one, install writes no file; the unlink before it keeps that
    // case a missing file wherever it stands in the list.
    install(content);
    put_backup(p::REG_BINARY, backup);
    State state;
    ASSERT_TRUE(BuildInstallerState(state));
    EXPECT_EQ(state.setup.cookie, L"from-backup");
    // The status starts at -1, so a 0 afterwards has to come from the command. cmp compares raw
    // bytes, so a restore that converted the UTF-16 text or dropped its byte order mark would fail
    // here.
    int status = -1;
    qel::test::run_command(
        "cmp '" + sandbox_path("setup/setup.ini") + "' '" + write_file(sandbox_path("expected.ini"), backup) + "'",
        &status);
    EXPECT_EQ(status, 0) << "byte-identical";
  }
}

TEST(InstallerState, RestoreFailures) {
  install("");
  State state;
  EXPECT_FALSE(BuildInstallerState(state)) << "no backup";
  // The value exists and holds readable ini text, so its type alone makes the restore refuse it.
  // The access check below shows that no setup.ini was made on the way.
  put_backup(p::REG_SZ, p::testing::utf16z(L"[Common]\r\nEdition=1\r\n"));
  EXPECT_FALSE(BuildInstallerState(state)) << "a text backup";
  EXPECT_EQ(::access(sandbox_path("setup/setup.ini").c_str(), F_OK), -1);

  // A damaged file whose replacement cannot be written stays as it was, and no new file is left.
  put_backup(p::REG_BINARY, kGoodIni);
  // Edition 0 marks the file as damaged, so the build tries to restore it from the backup, which
  // is now a valid binary one.
  write_file(sandbox_path("setup/setup.ini"), "[Common]\nEdition=0\n");
  {
    p::testing::failure_scope scope;
    // The new content goes to a .tmp file before it takes the place of setup.ini. Failing the
    // creation of that file therefore stops the restore before the old file is touched.
    p::testing::inject_failure("CreateFileW", p::ERROR_ACCESS_DENIED, 1, ".tmp");
    EXPECT_FALSE(BuildInstallerState(state));
  }
  EXPECT_EQ(read_file(sandbox_path("setup/setup.ini")), "[Common]\nEdition=0\n");
  // The -A option lists dot files too, so a leftover temporary file would show whatever its name.
  EXPECT_EQ(qel::test::run_command("ls -A '" + sandbox_path("setup") + "'"), "setup.ini\n");

  // The setup folder's place is taken by a file.
  put_text(kProductKey, L"SetupFolder", in_sandbox("blocked/setup"));
  // A plain file named "blocked" sits where the parent folder should be, so "blocked/setup" cannot
  // be created. The backup is still good, which leaves the folder as the cause of the failure.
  write_file(sandbox_path("blocked"), "a file");
  EXPECT_FALSE(BuildInstallerState(state));
}

TEST(InstallerState, RestoreReplacesALinkWithoutWritingThroughIt) {
  install("");
  write_file(sandbox_path("elsewhere.txt"), "not setup");
  // install("") made no setup folder, so it is created here to hold the link.
  ASSERT_EQ(::mkdir(sandbox_path("setup").c_str(), 0755), 0);
  // The link's target has no usable setup data, so the build reads it as damaged and restores.
  // Writing to setup.ini in place would follow the link and overwrite elsewhere.txt.
  ASSERT_EQ(::symlink(sandbox_path("elsewhere.txt").c_str(), sandbox_path("setup/setup.ini").c_str()), 0);
  put_backup(p::REG_BINARY, kGoodIni);
  State state;
  ASSERT_TRUE(BuildInstallerState(state));
  EXPECT_EQ(read_file(sandbox_path("elsewhere.txt")), "not setup");
  struct stat st {};
  // lstat looks at the directory entry itself. stat would follow a remaining link to elsewhere.txt
  // and report a regular file, hiding the fault this test is for.
  ASSERT_EQ(::lstat(sandbox_path("setup/setup.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(sandbox_path("setup/setup.ini")), kGoodIni);
}

TEST(InstallerState, NeedsRestore) {
  SetupData setup;
  EXPECT_TRUE(detail::needs_restore(setup, true));
  setup.edition = 1;
  setup.product_id = L"x";
  // The group's value is 0 and still satisfies the check: a group has to be listed, not installed.
  setup.components[L"program"].groups[L"g"] = 0;
  setup.components[L"program"].current = {L"qx", 5, 0, {}};
  EXPECT_FALSE(detail::needs_restore(setup, true));
  // With false as the second argument even complete data asks for a restore, as with the setup.ini
  // above whose "abc" does not convert.
  EXPECT_TRUE(detail::needs_restore(setup, false));
  setup.components[L"program"].current.version = 0xFFFFFFFF;
  EXPECT_TRUE(detail::needs_restore(setup, true));
}

// "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx" in lower case.
bool is_version4_guid(const std::wstring& text) {
  // In the pattern h stands for a lower-case hex digit and v for one of 8, 9, a and b; the dashes
  // and the 4 must match as they are. The size check that follows is what makes pattern[i] valid
  // for each index of the text.
  const std::wstring pattern = L"hhhhhhhh-hhhh-4hhh-vhhh-hhhhhhhhhhhh";
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    const bool hex = (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f');
    if (pattern[i] == L'h'   ? !hex
        : pattern[i] == L'v' ? std::wstring(L"89ab").find(c) == std::wstring::npos
                             : c != pattern[i])
      return false;
  }
  return true;
}

TEST(PersistentIdentity, ReadFromClassesRoot) {
  {
    // The registry is read when a SetupData is constructed, so each block makes a new object after
    // the values it needs are in place. Without the key only the fresh GUID is set and the
    // persistent fields stay empty or 0.
    const SetupData without_key;
    EXPECT_EQ(without_key.persistent_guid, L"");
    EXPECT_EQ(without_key.persistent_guid_created, 0);
    EXPECT_EQ(without_key.uninstall_timestamp, 0);
    EXPECT_TRUE(is_version4_guid(without_key.guid)) << root::to_narrow(without_key.guid);
    EXPECT_NEAR(static_cast<double>(without_key.guid_created), static_cast<double>(std::time(nullptr)), 60);
  }
  put_text(kPersistentStorageKey, L"Other", L"x", p::HKEY_CLASSES_ROOT);
  {
    // The key exists now but has no GUID, so the fresh GUID and its creation time serve as the
    // persistent ones.
    const SetupData without_guid;
    EXPECT_EQ(without_guid.persistent_guid, without_guid.guid);
    EXPECT_EQ(without_guid.persistent_guid_created, without_guid.guid_created);
  }
  put_text(kPersistentStorageKey, L"GUID", L"kept-guid", p::HKEY_CLASSES_ROOT);
  {
    const SetupData without_time;
    EXPECT_EQ(without_time.persistent_guid, L"kept-guid");
    EXPECT_EQ(without_time.persistent_guid_created, 0);
  }
  // The number is taken from the leading digits, so "1600000000abc" reads as 1600000000.
  put_text(kPersistentStorageKey, L"GuidCreated", L"1600000000abc", p::HKEY_CLASSES_ROOT);
  // Eight different bytes, so that a truncated read or a wrong byte order would change the result.
  const std::uint64_t stamp = 0x0102030405060708ull;
  put(p::HKEY_CLASSES_ROOT, kPersistentStorageKey, L"WzUninstallTimestamp", p::REG_QWORD,
      std::string(reinterpret_cast<const char*>(&stamp), sizeof stamp));
  const SetupData full;
  EXPECT_EQ(full.persistent_guid_created, 1600000000);
  EXPECT_EQ(full.uninstall_timestamp, 0x0102030405060708);
  // This overwrites the eight-byte value with a DWORD of the same name. The reader accepts
  // REG_QWORD only, so the result is 0 and not 5.
  put_dword(kPersistentStorageKey, L"WzUninstallTimestamp", 5, p::HKEY_CLASSES_ROOT);
  EXPECT_EQ(SetupData().uninstall_timestamp, 0) << "another type";
}

TEST(InstalledGroups, FirstComponentListingTheGroupDecides) {
  SetupData setup;
  setup.components[L"b"].groups[L"kvr_gen_core"] = 1;
  EXPECT_TRUE(setup.HasInstalledGroup(L"kvr_gen_core"));
  // Component "a" sorts before "b" and now lists the group with 0, which settles the answer
  // although "b" still has 1.
  setup.components[L"a"].groups[L"kvr_gen_core"] = 0;
  EXPECT_FALSE(setup.HasInstalledGroup(L"kvr_gen_core"));
  // A negative value counts as not installed, the same as 0.
  setup.components[L"a"].groups[L"neg"] = -3;
  EXPECT_FALSE(setup.HasInstalledGroup(L"neg"));
  EXPECT_FALSE(setup.HasInstalledGroup(L"absent"));
  EXPECT_FALSE(setup.HasInstalledGroup(L"KVR_GEN_CORE")) << "group ids are case-sensitive";
}

TEST(InstalledGroups, Utf16Order) {
  // U+FF5E sorts after U+1F600 in UTF-16 (its high surrogate is D83D), before it in code points.
  const utf16_less less;
  EXPECT_TRUE(less(L"\U0001F600", L"\uFF5E"));
  EXPECT_FALSE(less(L"\uFF5E", L"\U0001F600"));
  EXPECT_TRUE(less(L"\U0001F600", L"\U0001F601"));
  EXPECT_TRUE(less(L"a", L"ab"));
  EXPECT_TRUE(less(L"B", L"a"));
}

TEST(InstalledGroups, NewStyleProductsAskTheirVantrelIni) {
  product::ProductInfo running = product::make_product_info(L"lumiscan-qx", L"");
  running.vantrel_enabled = true;
  // The two files disagree on both shared groups, so each expected answer shows which file was
  // asked.
  write_file(sandbox_path("var/lib/Lumiscan/Vantrel/lumiscan-qx/vantrel.ini"),
             "[lumiscan-qx.groups]\nkvr_gen_core=1\ndfq_defs_boot=1\noff=0\n");
  write_file(sandbox_path("var/lib/Lumiscan/Vantrel/lumiscan-wz-dfq/vantrel.ini"),
             "[lumiscan-wz-dfq.groups]\ndfq_defs_boot=0\nkvr_gen_core=0\n");
  EXPECT_TRUE(detail::is_group_installed(running, L"kvr_gen_core"));
  EXPECT_FALSE(detail::is_group_installed(running, L"off"));
  EXPECT_FALSE(detail::is_group_installed(running, L"absent"));
  EXPECT_FALSE(detail::is_group_installed(running, L"dfq_defs_boot")) << "from the definitions product";
  // In upper case the name no longer selects the definitions product, so the running product's
  // file is asked. The key lookup there ignores case and finds dfq_defs_boot=1.
  EXPECT_TRUE(detail::is_group_installed(running, L"DFQ_DEFS_BOOT")) << "exact name only";
}

}  // namespace
}  // namespace qel::kalvik
