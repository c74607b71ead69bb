// The registry accessor with its watch thread, and with readers racing a store key that is
// deleted and created again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "root/registry.h"
#include "settings/storage/registry/registry_accessor.h"
#include "settings/storage/testing/change_waiter.h"
#include "settings/storage/testing/registry_testing.h"
#include "settings/storage/testing/storage_testing.h"

namespace qel::settings_accessor {
namespace {

namespace p = qel::platform;
using settings::testing::RegTool;
using settings_lite::Value;
using Lines = std::vector<std::string>;

constexpr const wchar_t* kRacedStorePath = L"SOFTWARE\\QelTest\\Raced";
const std::string kRacedStoreArg = "'HKLM\\SOFTWARE\\QelTest\\Raced";

TEST(RegistryAccessorConcurrency, ReadersSurviveTheStoreKeyDeletedAndCreatedAgain) {
  RegistryAccessor store(p::HKEY_LOCAL_MACHINE, kRacedStorePath);
  store.StopWatching();
  store.Write(L"s", L"k", Value(std::wstring(L"v")));
  const registry::key_location store_key(p::HKEY_LOCAL_MACHINE, kRacedStorePath, p::KEY_WOW64_64KEY);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, unexpected{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        try {
          const auto value = store.Read(L"s", L"k");
          if (value && *value != Value(std::wstring(L"v"))) ++unexpected;
        } catch (const registry::exceptions::deleted_key&) {
          // The key went while this read used it: the registry's own answer.
        } catch (const std::exception&) {
          ++unexpected;  // a handle closed under the reader, or another key read through it
        }
        ++reads;
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    registry::delete_key(store_key, true);
    registry::set_value(
        registry::key_location(p::HKEY_LOCAL_MACHINE, std::wstring(kRacedStorePath) + L"\\s", p::KEY_WOW64_64KEY), L"k",
        "v\0\0\0", 4, p::REG_SZ);
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_GT(reads.load(), 8);
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(store.Read(L"s", L"k"), Value(std::wstring(L"v")));
}

TEST(RegistryAccessorConcurrency, ChangesOfAnotherProgramReachTheCallbackOwnChangesOnce) {
  settings::testing::ChangeWaiter waiter;
  RegistryAccessor store(p::HKEY_LOCAL_MACHINE, kRacedStorePath);
  store.SetChangeCallback(
      [&waiter](ChangeType type, std::wstring_view section, std::wstring_view key, const Value& value) {
        waiter.Add(std::string(settings::testing::shown_type(type)) + " " + root::to_narrow(section) + "\\" +
                   root::to_narrow(key) + " " + settings::testing::shown_value(value));
      });
  store.Write(L"a/b", L"own", Value(std::int32_t{1}));  // starts the watch
  EXPECT_EQ(waiter.Lines(), (Lines{"added a/b\\own 2:1"}));
  ASSERT_TRUE(settings::testing::Eventually([&] { return store.watchedKeys() == 3; }));  // the store key, a, a\b
  RegTool("set " + kRacedStoreArg + "\\a\\b' theirs REG_SZ t");
  EXPECT_EQ(waiter.WaitFor(2), (Lines{"added a/b\\own 2:1", "added a/b\\theirs 7:t"}));
  store.DeleteKey(L"a/b", L"own");
  RegTool("set " + kRacedStoreArg + "\\a\\b' theirs REG_SZ u");
  EXPECT_EQ(waiter.WaitFor(4), (Lines{"added a/b\\own 2:1", "added a/b\\theirs 7:t", "removed a/b\\own empty",
                                      "modified a/b\\theirs 7:u"}));
  RegTool("set " + kRacedStoreArg + "\\c\\d' new REG_DWORD 3");
  EXPECT_EQ(waiter.WaitFor(5).back(), "added c/d\\new 4:3");
  RegTool("del " + kRacedStoreArg + "\\c'");
  EXPECT_EQ(waiter.WaitFor(6).back(), "removed c/d\\new empty");
  store.StopWatching();
  EXPECT_EQ(waiter.Lines().size(), 6u);
}

// The store's own writes and deletions while its watch runs are reported once, by the store: the
// watch thread that they wake finds them in its snapshot already. Another program's change after
// them is reported after anything the watch thread found for them, so its record coming next
// shows that nothing else came.
TEST(RegistryAccessorConcurrency, OwnChangesWhileTheWatchRunsAreReportedOnce) {
  const std::string store_arg = "'HKLM\\SOFTWARE\\QelTest\\Own";
  settings::testing::ChangeWaiter waiter;
  RegistryAccessor store(p::HKEY_LOCAL_MACHINE, L"SOFTWARE\\QelTest\\Own");
  store.SetChangeCallback(
      [&waiter](ChangeType type, std::wstring_view section, std::wstring_view key, const Value& value) {
        waiter.Add(std::string(settings::testing::shown_type(type)) + " " + root::to_narrow(section) + "\\" +
                   root::to_narrow(key) + " " + settings::testing::shown_value(value));
      });
  store.Write(L"a", L"first", Value(std::int32_t{1}));                                   // starts the watch
  ASSERT_TRUE(settings::testing::Eventually([&] { return store.watchedKeys() == 2; }));  // the store key, a
  store.Write(L"a", L"new", Value(std::wstring(L"n")));
  store.Write(L"a", L"first", Value(std::int32_t{2}));
  store.Write(L"a/b/c", L"deep", Value(std::int32_t{3}));
  RegTool("set " + store_arg + "\\a' theirs REG_SZ t");
  Lines expected{"added a\\first 2:1", "added a\\new 7:n", "modified a\\first 2:2", "added a/b/c\\deep 2:3",
                 "added a\\theirs 7:t"};
  EXPECT_EQ(waiter.WaitFor(expected.size()), expected);
  ASSERT_TRUE(settings::testing::Eventually([&] { return store.watchedKeys() == 4; }));  // and a\b, a\b\c
  store.DeleteKey(L"a", L"new");
  store.DeleteSection(L"a/b");
  RegTool("set " + store_arg + "\\a' theirs REG_SZ u");
  for (const char* line : {"removed a\\new empty", "removed a/b/c\\deep empty", "modified a\\theirs 7:u"})
    expected.push_back(line);
  EXPECT_EQ(waiter.WaitFor(expected.size()), expected);
  store.StopWatching();
  EXPECT_EQ(waiter.Lines(), expected);
}

// The store's watch times at their shipped values: 250 ms for signals to settle and 2,500 ms for
// a stream that never settles (the watcher's own tests run it at these times), and another
// program's change is reported no sooner than 250 ms after it.
TEST(RegistryAccessorConcurrency, TheWatchRunsAtTheShippedSettleAndBatchTimes) {
  using clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  std::mutex lock;
  std::vector<clock::time_point> reported;
  RegistryAccessor store(p::HKEY_LOCAL_MACHINE, L"SOFTWARE\\QelTest\\Times");
  EXPECT_EQ(store.settleTime(), 250ms);
  EXPECT_EQ(store.batchTime(), 2500ms);
  store.SetChangeCallback([&](ChangeType, std::wstring_view, std::wstring_view, const Value&) {
    std::lock_guard guard(lock);
    reported.push_back(clock::now());
  });
  const auto reports = [&] {
    std::lock_guard guard(lock);
    return reported;
  };
  store.Write(L"s", L"own", Value(std::int32_t{0}));  // starts the watch, reported at once
  ASSERT_TRUE(settings::testing::Eventually([&] { return store.watchedKeys() == 2; }));  // the store key, s
  const clock::time_point changed = clock::now();
  settings::testing::SetMachineValue(L"SOFTWARE\\QelTest\\Times\\s", L"theirs", p::REG_DWORD, std::string(4, '\1'));
  ASSERT_TRUE(settings::testing::Eventually([&] { return reports().size() == 2; }));
  EXPECT_GE(reports()[1] - changed, 250ms);
}

}  // namespace
}  // namespace qel::settings_accessor
