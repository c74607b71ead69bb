/*
 * Checks the configuration that modules share through process storage: its single lock, the two
 * store folders, the lists of plug-in functions, and the loading and unloading of a plug-in
 * through them. Most tests put a text straight into storage, then call SettingsConfig::Load or
 * LoadProductPlugin and look at what comes back, what was logged and which functions ran. Storage
 * outlives a test, so the fixtures clear the text entries on both sides of each test, while the
 * lock stays. The last test leaves the fixtures and lets several threads write at once.
 */
#include "settings/settings_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/testing/log_capture.h"
#include "platform/heapapi.h"
#include "root/critical_section.h"
#include "root/strings.h"
#include "root/text.h"
#include "settings/module/settings_module.h"
#include "settings/storage/store_paths.h"
#include "settings/testing/plugin_testing.h"
#include "storage/connectors.h"
#include "storage/process_storage.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator: whether a pointer is a live allocation.
extern "C" int __sanitizer_get_ownership(const volatile void* pointer);
#endif

namespace qel::settings {
namespace {

namespace p = qel::platform;

// Spelled out again on purpose: modules find each other's values by these names, so renaming a key
// in settings_config.cc must fail here.
const char* const kLockKey = "qel::settings::SettingsConfig::Lock";
const char* const kIniKey = "qel::settings::SettingsConfig::StorePathIni";
const char* const kDefKey = "qel::settings::SettingsConfig::StorePathDef";
// The plug-in keys end in this module's handle, which differs between processes, so they are built
// at run time.
const std::string kLoadKey = testing::PluginLoadKey();
const std::string kUnloadKey = testing::PluginUnloadKey();

using testing::HexOfFunction;
using testing::PutConfigText;

// Gives the stored pointer itself, not a copy. The next StorePaths releases that text, so the
// pointer may then be compared but not read.
const wchar_t* stored_text(const char* key) { return process_storage::get<wchar_t*>(key); }

// The lock entry is left out of the clearing, because this module caches the pointer to it and
// would go on using a lock that storage no longer names.
class SettingsConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_entries(); }
  void TearDown() override { clear_entries(); }
  // A null text makes the entry read as absent, which differs from an entry holding an empty text.
  static void clear_entries() {
    for (const std::string& key : {std::string(kIniKey), std::string(kDefKey), kLoadKey, kUnloadKey})
      PutConfigText(key, nullptr);
  }
};

TEST_F(SettingsConfigTest, TwoConfigurationsShareOneLockKeptInProcessStorage) {
  SettingsConfig first;
  threading::critical_section* stored = process_storage::get<threading::critical_section*>(kLockKey);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(&detail::ConfigLock(), stored);
  // Zero is possible too, when another module published its lock before this one asked.
  const std::uint32_t created = detail::CreatedConfigLocksForTesting();
  EXPECT_LE(created, 1u);
  SettingsConfig second;
  EXPECT_EQ(detail::CreatedConfigLocksForTesting(), created);
  // A module that asks for the first time finds the published lock and creates none.
  detail::ForgetCachedConfigLockForTesting();
  SettingsConfig third;
  EXPECT_EQ(&detail::ConfigLock(), stored);
  EXPECT_EQ(detail::CreatedConfigLocksForTesting(), created);
  EXPECT_EQ(process_storage::get<threading::critical_section*>(kLockKey), stored);
  // The lock is re-entrant, as the configuration's own calls need.
  {
    std::lock_guard outer(detail::ConfigLock());
    EXPECT_NO_THROW(SettingsConfig::Load(SettingsConfig::kStorePaths));
  }
  // A module that found no lock and creates one after another module published its own: it
  // drops its lock and takes the stored one, so that no two threads hold "the" lock at once.
  EXPECT_EQ(detail::CreateConfigLockForTesting(), stored);
  // The count rises although the new lock was dropped, because publish_new_lock counts before it
  // looks for a stored one.
  EXPECT_EQ(detail::CreatedConfigLocksForTesting(), created + 1);
  EXPECT_EQ(process_storage::get<threading::critical_section*>(kLockKey), stored);
}

TEST_F(SettingsConfigTest, StorePathsRoundTripThroughProcessStorage) {
  SettingsConfig empty = SettingsConfig::Load(SettingsConfig::kStorePaths);
  EXPECT_EQ(empty.StorePathIni, L"");
  EXPECT_EQ(empty.StorePathDef, L"");
  // Loading an absent entry must not create it; only StorePaths writes.
  EXPECT_EQ(stored_text(kIniKey), nullptr);
  empty.StorePaths();  // empty members are written as empty texts
  ASSERT_NE(stored_text(kIniKey), nullptr);
  ASSERT_NE(stored_text(kDefKey), nullptr);
  EXPECT_STREQ(stored_text(kIniKey), L"");
  EXPECT_EQ(SettingsConfig::Load(SettingsConfig::kStorePaths).StorePathDef, L"");

  SettingsConfig config = SettingsConfig::Load(SettingsConfig::kStorePaths);
  // Characters outside ASCII, one of them beyond 16 bits, show that the text is kept without
  // conversion.
  config.StorePathIni = L"/var/lib/Qel/Product/settings \u00e9\U0001F600";
  config.StorePathDef = L"/opt/qel/product/setup";
  config.StorePaths();
  const SettingsConfig loaded = SettingsConfig::Load(SettingsConfig::kStorePaths);
  EXPECT_EQ(loaded.StorePathIni, config.StorePathIni);
  EXPECT_EQ(loaded.StorePathDef, config.StorePathDef);
  // Other flags leave the folders alone.
  EXPECT_EQ(SettingsConfig::Load(SettingsConfig::kPluginFunctions).StorePathIni, L"");
  // 0x7C has bits 2 to 6 set, so neither flag 1 nor flag 2 is in it and nothing is read.
  EXPECT_EQ(SettingsConfig::Load(0x7C).StorePathDef, L"");
}

TEST_F(SettingsConfigTest, ReplacingAFolderReleasesTheEarlierTextThroughTheConnector) {
  const auto& connectors = process_storage::process_connectors();
  // Allocation and release must go through the same process-wide pair of functions, or a text
  // written by one module could not be released by another.
  ASSERT_EQ(connectors.deallocate, &qel_process_storage_deallocate_connector);  // the tests export them
  SettingsConfig config;
  config.StorePathIni = L"first";
  config.StorePaths();
  const wchar_t* first = stored_text(kIniKey);
  ASSERT_NE(first, nullptr);
  config.StorePathIni = L"second";
  config.StorePaths();
  EXPECT_STREQ(stored_text(kIniKey), L"second");
  // The addresses are sure to differ, because write_text allocates the new copy before it releases
  // the old text.
  EXPECT_NE(stored_text(kIniKey), first);
#if defined(__SANITIZE_ADDRESS__)
  // Only asks the allocator about the address; the text behind it is gone and must not be read.
  EXPECT_FALSE(__sanitizer_get_ownership(first));  // released, not leaked
  EXPECT_TRUE(__sanitizer_get_ownership(stored_text(kIniKey)));
#endif
}

// These four are never called, only compared by address. Their bodies are alike, so a linker that
// merges identical functions would make the list cases below fail.
void load_a(ProductPluginRecord*) {}
void load_b(ProductPluginRecord*) {}
void unload_a() {}
void unload_b() {}

TEST_F(SettingsConfigTest, ModuleKeySuffixIsSixteenLowercaseDigits) {
  const std::string& suffix = detail::ModuleKeySuffix();
  // One underscore and two digits for each of the handle's 8 bytes: 1 + 16 = 17.
  ASSERT_EQ(suffix.size(), 17u);
  EXPECT_EQ(suffix[0], '_');
  EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef", 1), std::string::npos);
  // The same object each time, so callers may keep the reference.
  EXPECT_EQ(&detail::ModuleKeySuffix(), &suffix);
}

TEST_F(SettingsConfigTest, FunctionListsDropEmptyRepeatedAndMisshapenPieces) {
  const std::wstring a = HexOfFunction(&load_a), b = HexOfFunction(&load_b);
  std::wstring upper_b = b;
  // Upper-case digits must decode to the same address as the lower-case ones.
  std::transform(upper_b.begin(), upper_b.end(), upper_b.begin(), ::towupper);
  struct list_case {
    std::wstring text;
    std::vector<ProductPluginLoadFunction> functions;
    std::size_t warnings;
  };
  // A repeated piece keeps its first place: "a;b;a" gives a, b, so the current function is b
  // although a stands last in the text. Empty and repeated pieces go silently, while a piece of
  // the wrong length costs one warning and leaves its neighbours in the list. "abc" is checked as
  // "abc0", found to be hexadecimal, and then skipped.
  const list_case cases[] = {
      {L"", {}, 0},
      {L";;;", {}, 0},
      {L";" + a + L";;" + b + L";", {&load_a, &load_b}, 0},
      {a + L";" + b + L";" + a, {&load_a, &load_b}, 0},
      {upper_b, {&load_b}, 0},
      {a + L";abc", {&load_a}, 1},                               // odd length
      {a + L";0123456789abcdef01;" + b, {&load_a, &load_b}, 1},  // nine bytes
      {L"0123;" + b + L";" + b, {&load_b}, 1},
  };
  for (const list_case& c : cases) {
    SCOPED_TRACE(root::to_narrow(c.text));
    log::test::log_capture capture;
    PutConfigText(kLoadKey, c.text.c_str());
    const SettingsConfig config = SettingsConfig::Load(SettingsConfig::kPluginFunctions);
    EXPECT_EQ(config.ProductPluginLoadFnList, c.functions);
    EXPECT_EQ(config.ProductPluginLoadFn, c.functions.empty() ? nullptr : c.functions.back());
    EXPECT_EQ(capture.messages("warning", "settings").size(), c.warnings);
    EXPECT_TRUE(config.StorePathIni.empty());
  }
  // Listed in reverse, so that the current function is shown to follow the order of the text.
  PutConfigText(kUnloadKey, (HexOfFunction(&unload_b) + L";" + HexOfFunction(&unload_a)).c_str());
  const SettingsConfig config = SettingsConfig::Load(SettingsConfig::kPluginFunctions);
  EXPECT_EQ(config.ProductPluginUnloadFnList, (std::vector<ProductPluginUnloadFunction>{&unload_b, &unload_a}));
  EXPECT_EQ(config.ProductPluginUnloadFn, &unload_a);
}

TEST_F(SettingsConfigTest, NonHexadecimalPieceIsAnInvalidArgument) {
  // A wrong digit throws, where a wrong length only warns. The first and third texts have exactly
  // 16 characters, so only the "g" and the "x" can fail them; "xyz" has an odd length and still
  // throws, as its digits are checked before it is skipped.
  for (const wchar_t* text : {L"0123456789abcdeg", L"xyz", L"0x23456789abcdef"}) {
    SCOPED_TRACE(root::to_narrow(text));
    PutConfigText(kUnloadKey, text);
    try {
      SettingsConfig::Load(SettingsConfig::kPluginFunctions);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid hex_char_value<wchar_t>");
    }
  }
  // The broken list is still stored, but a load of the folders alone does not decode it.
  EXPECT_NO_THROW(SettingsConfig::Load(SettingsConfig::kStorePaths));
}

// ---- Loading and unloading the product plug-in ----

struct plugin_calls {
  int loads = 0;
  int unloads_a = 0;
  int unloads_b = 0;
  // The record the load function was given, to be compared with the one the holder owns.
  ProductPluginRecord* record = nullptr;
};
// Global because the plug-in functions are plain function pointers and cannot carry state of their
// own.
plugin_calls calls;

// The checks run inside the call, the only moment when the record can be seen before the plug-in
// changes it.
void filling_load(ProductPluginRecord* record) {
  ++calls.loads;
  calls.record = record;
  EXPECT_EQ(record->fields[0], nullptr);
  EXPECT_EQ(record->fields[2], nullptr);
  // Any recognisable non-null address would do; the test looks for it again through the holder.
  record->fields[1] = &calls;
}
// Counts before throwing, so a test can tell a load that failed from one that was never called.
// The type matters: LoadProductPlugin catches exceptions::error and lets others pass.
void throwing_load(ProductPluginRecord*) {
  ++calls.loads;
  throw exceptions::error(5, "plug-in refuses");
}
void counting_unload_a() { ++calls.unloads_a; }
void counting_unload_b() { ++calls.unloads_b; }
void throwing_unload() { throw exceptions::error(6, "plug-in unload refuses"); }

class ProductPlugin : public SettingsConfigTest {
 protected:
  void SetUp() override {
    SettingsConfigTest::SetUp();
    // The counters are global, so counts from an earlier test would otherwise add to this one.
    calls = {};
  }
};

TEST_F(ProductPlugin, NoLoadFunctionGivesAnEmptyHolderThatCallsNothing) {
  // An unload function alone must not run: without a load there is no record, and the holder's
  // destructor returns at once.
  PutConfigText(kUnloadKey, HexOfFunction(&counting_unload_a).c_str());
  {
    ProductPluginHolder holder = LoadProductPlugin();
    EXPECT_FALSE(holder);
  }
  EXPECT_EQ(calls.unloads_a, 0);
}

TEST_F(ProductPlugin, LoadFillsTheRecordAndUnloadUsesTheFunctionRegisteredThen) {
  PutConfigText(kLoadKey, HexOfFunction(&filling_load).c_str());
  PutConfigText(kUnloadKey, HexOfFunction(&counting_unload_a).c_str());
  {
    ProductPluginHolder holder = LoadProductPlugin();
    ASSERT_TRUE(holder);
    EXPECT_EQ(calls.loads, 1);
    EXPECT_EQ(holder.get(), calls.record);
    EXPECT_EQ(holder.get()->fields[1], &calls);
    // Registered after the load, so the destructor finds this list. Only its last function,
    // counting_unload_b, runs, though counting_unload_a was current at load time and is still
    // listed.
    PutConfigText(kUnloadKey, (HexOfFunction(&counting_unload_a) + L";" + HexOfFunction(&counting_unload_b)).c_str());
  }
  EXPECT_EQ(calls.unloads_a, 0);
  EXPECT_EQ(calls.unloads_b, 1);
}

TEST_F(ProductPlugin, ThrowingLoadIsLoggedOnceAndLeavesTheHolderEmpty) {
  PutConfigText(kLoadKey, HexOfFunction(&throwing_load).c_str());
  PutConfigText(kUnloadKey, HexOfFunction(&counting_unload_a).c_str());
  log::test::log_capture capture;
  {
    // The block ends the holder's life before the counters are read, so a wrong unload from the
    // destructor would be counted.
    ProductPluginHolder holder = LoadProductPlugin();
    EXPECT_FALSE(holder);
    EXPECT_EQ(calls.loads, 1);
  }
  EXPECT_EQ(calls.unloads_a, 0);
  const auto errors = capture.messages("error", "settings");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("plug-in refuses"), std::string::npos) << errors[0];
  // Counts records of every level, so a further message from the empty holder's destructor would
  // show.
  EXPECT_EQ(capture.records().size(), 1u);
}

TEST_F(ProductPlugin, ThrowingUnloadIsLoggedAndNotPassedOn) {
  PutConfigText(kLoadKey, HexOfFunction(&filling_load).c_str());
  PutConfigText(kUnloadKey, HexOfFunction(&throwing_unload).c_str());
  log::test::log_capture capture;
  // The holder is created and destroyed inside the macro. Its unload is noexcept, so an exception
  // that escaped it would end the process rather than fail this check.
  EXPECT_NO_THROW({ ProductPluginHolder holder = LoadProductPlugin(); });
  EXPECT_TRUE(capture.contains("error", "plug-in unload refuses"));
}

TEST_F(ProductPlugin, MovedHolderUnloadsOnce) {
  PutConfigText(kLoadKey, HexOfFunction(&filling_load).c_str());
  PutConfigText(kUnloadKey, HexOfFunction(&counting_unload_a).c_str());
  {
    ProductPluginHolder first = LoadProductPlugin();
    // Move construction takes the record and leaves the source empty, so its destructor has
    // nothing to unload.
    ProductPluginHolder second = std::move(first);
    EXPECT_FALSE(first);
    ProductPluginHolder third;
    // Move assignment first unloads what the target holds; the target is empty here, so nothing is
    // called yet.
    third = std::move(second);
    EXPECT_TRUE(third);
  }
  // Three holders are destroyed, but only the third still owns a record.
  EXPECT_EQ(calls.unloads_a, 1);
}

}  // namespace
}  // namespace qel::settings

namespace qel::settings {
namespace {

// The third field of the plug-in's record is its path-resolver factory: the module's store paths
// then follow the plug-in's location rules.
struct FixedResolver : IPathResolver {
  // The prefix marks a path that went through this resolver, and the raw text after it shows that
  // the path arrived unchanged.
  std::wstring GetPhysicalPath(const PropertyPath& path) override { return L"plug-in " + path.getRawText(); }
  void RefreshPredefinedLookup(std::wstring_view, std::wstring_view) override { ++refreshes; }
  // Static because the test never gets hold of the instance, which is created through the factory
  // during the module's construction.
  static inline int refreshes = 0;
};
IPathResolver* make_fixed_resolver(settings_lite::SettingsLite&) { return new FixedResolver; }
void resolver_load(ProductPluginRecord* record) {
  ++calls.loads;
  // The record holds untyped pointers, so the factory's signature is not checked by the compiler
  // and must match what the settings module calls.
  record->fields[2] = reinterpret_cast<void*>(&make_fixed_resolver);
}

TEST_F(ProductPlugin, TheModulesStorePathsTakeThePluginsPathResolver) {
  PutConfigText(kLoadKey, HexOfFunction(&resolver_load).c_str());
  // The fixture resets only its own counters, not this one.
  FixedResolver::refreshes = 0;
  // Constructing the module is what loads the plug-in, so the load function has to be registered
  // before this line.
  const auto module = std::make_shared<SettingsModule>();
  EXPECT_EQ(calls.loads, 1);
  EXPECT_EQ(FixedResolver::refreshes, 1);
  IStorePaths* paths = module->GetStorePaths();
  ASSERT_NE(paths, nullptr);
  EXPECT_EQ(paths->GetPhysicalPath(PropertyPath(L"wzcfg://settings/a/b")), L"plug-in wzcfg://settings/a/b");
  // The secondary store comes back without the resolver's prefix, so the plug-in does not decide
  // it.
  EXPECT_EQ(paths->GetSecondaryStore(), PropertyPath(L"wzdef://config"));
}

// Threads that use the configuration first together end with one lock, and each written pair
// of folders stays a pair: StorePaths writes both under the lock.
TEST(SettingsConfigConcurrency, ThreadsShareOneLockAndWritePairsWhole) {
  constexpr int kThreads = 8;
  // Each thread writes only its own element and the vector is never resized, so the slots need no
  // lock.
  std::vector<threading::critical_section*> seen(kThreads, nullptr);
  // Holds the threads back until all are started, so that their first uses of the configuration
  // overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      SettingsConfig config;
      seen[i] = &detail::ConfigLock();
      for (int round = 0; round < 50; ++round) {
        config.StorePathIni = L"ini " + std::to_wstring(i);
        config.StorePathDef = L"def " + std::to_wstring(i);
        config.StorePaths();
        const SettingsConfig loaded = SettingsConfig::Load(SettingsConfig::kStorePaths);
        // Cutting the four characters "ini " or "def " leaves the writer's number. The two are
        // compared with each other and not with i, because another thread may have written between
        // this thread's store and its load: "ini 3" with "def 3" is right even in thread 5, while
        // "ini 3" with "def 5" is a torn pair.
        EXPECT_EQ(loaded.StorePathIni.substr(4), loaded.StorePathDef.substr(4));
      }
    });
  go.store(true);
  // The joins come before the checks below, which read what the threads wrote into their slots.
  for (auto& thread : threads) thread.join();
  for (threading::critical_section* lock : seen) EXPECT_EQ(lock, seen[0]);
  EXPECT_EQ(process_storage::get<threading::critical_section*>(kLockKey), seen[0]);
}

}  // namespace
}  // namespace qel::settings
