// The registry watch thread against changes made by another program (regtool) or by the test,
// observed through a recorder that stamps each call with the steady clock.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/testing/log_capture.h"
#include "platform/testing/winreg_test_support.h"
#include "root/registry.h"
#include "root/text.h"
#include "settings/storage/registry/registry_change_watcher.h"
#include "settings/storage/testing/registry_testing.h"

namespace qel::settings_accessor {
namespace {

namespace p = qel::platform;
using settings::testing::RegTool;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr const wchar_t* kWatcherPath = L"SOFTWARE\\QelTest\\Watch";
const std::string kWatcherArg = "'HKLM\\SOFTWARE\\QelTest\\Watch";

struct ObservedCall {
  std::string what;
  clock_type::time_point at;
};

class RecordingRegistryObserver : public registry_change_observer_intf {
 public:
  void on_root_key(p::HKEY) override { Add("root"); }
  void on_value_changed(std::wstring_view path, p::HKEY) override { Add("values " + root::to_narrow(path)); }
  void on_key_added(std::wstring_view path, p::HKEY) override { Add("added " + root::to_narrow(path)); }
  void on_key_removed(std::wstring_view path) override { Add("removed " + root::to_narrow(path)); }

  // The calls once `count` of them arrived that satisfy `what` (a prefix), or all within the limit.
  std::vector<ObservedCall> WaitFor(const std::string& prefix, std::size_t count = 1,
                                    std::chrono::seconds limit = 20s) {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, limit, [&] { return Count(prefix) >= count; });
    return calls_;
  }
  std::vector<ObservedCall> Calls() {
    std::lock_guard lock(lock_);
    return calls_;
  }
  std::size_t CountOf(const std::string& prefix) {
    std::lock_guard lock(lock_);
    return Count(prefix);
  }
  std::size_t CountExactly(const std::string& what) {
    std::lock_guard lock(lock_);
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const ObservedCall& call) { return call.what == what; }));
  }

 private:
  void Add(std::string what) {
    std::lock_guard lock(lock_);
    calls_.push_back({std::move(what), clock_type::now()});
    changed_.notify_all();
  }
  std::size_t Count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const ObservedCall& call : calls_) n += call.what.rfind(prefix, 0) == 0;
    return n;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<ObservedCall> calls_;
};

void CreateWatcherKey() { p::RegCloseKey(p::testing::create_key(p::HKEY_LOCAL_MACHINE, kWatcherPath)); }

void SetWatchedDword(const wchar_t* name, p::DWORD value) {
  settings::testing::SetMachineValue(kWatcherPath, name, p::REG_DWORD,
                                     std::string(reinterpret_cast<const char*>(&value), sizeof value));
}
void SetWatchedDword(const wchar_t* subkey, const wchar_t* name, p::DWORD value) {
  settings::testing::SetMachineValue(std::wstring(kWatcherPath) + L"\\" + subkey, name, p::REG_DWORD,
                                     std::string(reinterpret_cast<const char*>(&value), sizeof value));
}

// After the build's snapshot the watch arms its notifications: changes count from then on.
void WaitUntilWatching(registry_change_watcher& watcher, RecordingRegistryObserver& observer, std::size_t keys = 1,
                       std::size_t builds = 1) {
  observer.WaitFor("root", builds);
  ASSERT_TRUE(settings::testing::Eventually([&] { return watcher.watchedKeys() >= keys; }));
}

std::chrono::milliseconds MillisecondsBetween(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

TEST(RegistryChangeWatcherConcurrency, AValueSetByAnotherProgramIsReportedAfterTheSettleTime) {
  CreateWatcherKey();
  RecordingRegistryObserver observer;
  registry_change_watcher watcher(250ms, 2500ms, p::HKEY_LOCAL_MACHINE, kWatcherPath, observer);
  watcher.startWatchThread();
  WaitUntilWatching(watcher, observer);
  const clock_type::time_point before = clock_type::now();
  RegTool("set " + kWatcherArg + "' Count REG_DWORD 1");
  const std::vector<ObservedCall> calls = observer.WaitFor("values");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].what, "values ");
  EXPECT_GT(MillisecondsBetween(before, calls[1].at), 250ms);

  // Another program creates a subkey with a subkey of its own: one event, for the new subkey.
  RegTool("set " + kWatcherArg + "\\sub\\deeper' V REG_SZ x");
  observer.WaitFor("added");
  SetWatchedDword(L"Marker", 1);  // a later change: the subtree's events are all in by then
  observer.WaitFor("values", 2);
  EXPECT_EQ(observer.CountOf("added"), 1u);
  EXPECT_EQ(observer.CountOf("added sub"), 1u);
  EXPECT_EQ(observer.CountExactly("values "), 2u);  // the one change of Count gave one event
  // The subtree goes: each node that is handled reports its own path.
  RegTool("del " + kWatcherArg + "\\sub'");
  observer.WaitFor("removed sub");
  EXPECT_EQ(observer.CountExactly("removed "), 0u);  // the store key stays
}

TEST(RegistryChangeWatcherConcurrency, AStreamOfChangesIsHandledOncePerBatch) {
  // A notification signals once until it is armed again, so the stream moves through keys of
  // their own: every 100 ms another key signals, and the signals never settle.
  constexpr int kKeys = 40;
  for (int i = 0; i < kKeys; ++i) SetWatchedDword((L"k" + std::to_wstring(i)).c_str(), L"v", 0);
  RecordingRegistryObserver observer;
  registry_change_watcher watcher(250ms, 2500ms, p::HKEY_LOCAL_MACHINE, kWatcherPath, observer);
  watcher.startWatchThread();
  WaitUntilWatching(watcher, observer, kKeys + 1);
  const clock_type::time_point start = clock_type::now();
  clock_type::time_point last_change = start;
  for (int i = 0; last_change - start < 5600ms; ++i) {
    SetWatchedDword((L"k" + std::to_wstring(i % kKeys)).c_str(), L"v", static_cast<p::DWORD>(i));
    last_change = clock_type::now();
    std::this_thread::sleep_for(100ms);  // the producer's pace, not a wait for the result
  }
  // The batches handled while the stream still ran (once it ends, the last burst settles): the
  // first change of each handled batch marks it.
  std::vector<clock_type::time_point> batches;
  for (const ObservedCall& call : observer.Calls()) {
    if (call.what.rfind("values k", 0) != 0 || call.at > last_change) continue;
    if (batches.empty() || call.at - batches.back() > 1s) batches.push_back(call.at);
  }
  ASSERT_GE(batches.size(), 2u);
  EXPECT_LE(batches.size(), 3u);
  for (std::size_t i = 1; i < batches.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(MillisecondsBetween(batches[i - 1], batches[i]), 2400ms);
    EXPECT_LE(MillisecondsBetween(batches[i - 1], batches[i]), 3500ms);
  }
}

TEST(RegistryChangeWatcherConcurrency, AMissingKeyGivesOneWarningThenTheSnapshot) {
  log::test::log_capture capture;
  RecordingRegistryObserver observer;
  registry_change_watcher watcher(20ms, 100ms, p::HKEY_LOCAL_MACHINE, kWatcherPath, observer);
  watcher.startWatchThread();
  // The first build and three rebuilds have failed.
  const auto builds = [&] {
    std::size_t n = 0;
    for (const std::string& message : capture.messages("debug", "reg_access"))
      n += message.rfind("Adding registry key node '' and its children", 0) == 0;
    return n;
  };
  ASSERT_TRUE(settings::testing::Eventually([&] { return builds() >= 4; }));
  EXPECT_EQ(capture.messages("warning", "reg_access"),
            (std::vector<std::string>{"Registration failed because watched key does not exist"}));
  EXPECT_EQ(observer.CountOf("root"), 0u);
  CreateWatcherKey();
  WaitUntilWatching(watcher, observer);
  SetWatchedDword(L"After", 1);
  EXPECT_EQ(observer.WaitFor("values").back().what, "values ");
}

TEST(RegistryChangeWatcherConcurrency, AStoreKeyDeletedAndCreatedAgainIsWatchedAgain) {
  CreateWatcherKey();
  RecordingRegistryObserver observer;
  registry_change_watcher watcher(20ms, 100ms, p::HKEY_LOCAL_MACHINE, kWatcherPath, observer);
  watcher.startWatchThread();
  WaitUntilWatching(watcher, observer);
  RegTool("del " + kWatcherArg + "'");
  EXPECT_EQ(observer.WaitFor("removed").back().what, "removed ");
  RegTool("set " + kWatcherArg + "' Back REG_DWORD 1");
  WaitUntilWatching(watcher, observer, 1, 2);
  ASSERT_EQ(observer.CountExactly("root"), 2u);
  SetWatchedDword(L"Back", 2);
  EXPECT_EQ(observer.WaitFor("values").back().what, "values ");
}

TEST(RegistryChangeWatcherConcurrency, StoppingWhileABurstSettlesDropsIt) {
  CreateWatcherKey();
  RecordingRegistryObserver observer;
  registry_change_watcher watcher(10s, 20s, p::HKEY_LOCAL_MACHINE, kWatcherPath, observer);
  watcher.startWatchThread();
  WaitUntilWatching(watcher, observer);
  SetWatchedDword(L"Unsettled", 1);
  ASSERT_TRUE(settings::testing::Eventually([&] { return watcher.pendingSignals() > 0; }));
  const clock_type::time_point before = clock_type::now();
  watcher.requestTermination();
  EXPECT_LT(MillisecondsBetween(before, clock_type::now()), 5s);
  EXPECT_FALSE(watcher.running());
  EXPECT_EQ(watcher.pendingSignals(), 0u);
  EXPECT_EQ(observer.CountOf("values"), 0u);
  watcher.startWatchThread();  // a stopped watcher stays stopped
  EXPECT_FALSE(watcher.running());
}

TEST(RegistryChangeWatcherConcurrency, TheWatchThreadIsNamedAfterTheStoreKey) {
  CreateWatcherKey();
  // The observer is called on the watch thread: it notes the thread's name as the system shows it.
  struct NameTaker : RecordingRegistryObserver {
    void on_root_key(p::HKEY key) override {
      std::ifstream comm("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
      std::getline(comm, name);
      RecordingRegistryObserver::on_root_key(key);
    }
    std::string name;
  } observer;
  registry_change_watcher watcher(250ms, 2500ms, p::HKEY_LOCAL_MACHINE, kWatcherPath, observer);
  watcher.startWatchThread();
  observer.WaitFor("root");
  EXPECT_EQ(observer.name, "registry change");  // "registry change watcher: SOFTWARE\..." cut at 15 bytes
}

}  // namespace
}  // namespace qel::settings_accessor
