// The front end under threads: one accessor per pair whoever asks first, and accessors released
// outside the storages lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <thread>
#include <utility>

#include "root/nocase.h"
#include "root/text.h"
#include "sandbox.h"
#include "settings/storage/settings_lite.h"
#include "settings/storage/storages_test_hook.h"
#include "settings/storage/testing/storage_testing.h"

namespace qel::settings_lite {
namespace {

using settings_accessor::MapAccessor;

// A new in-memory store per call, counted.
GenericAccessorFactory CountedMapFactory(std::atomic<int>& made) {
  return [&made](std::wstring_view) {
    ++made;
    return std::make_shared<MapAccessor>();
  };
}

// The callers of a scheme meet after their first look-up found nothing: every first look, under
// the shared storages lock, is over before any of them takes the exclusive lock.
class MissedTogether {
 public:
  MissedTogether(const wchar_t* scheme, std::latch& all_looked) {
    scheme_ = scheme;
    all_looked_ = &all_looked;
    testing::set_lookup_miss_hook(&hook);
  }
  ~MissedTogether() { testing::set_lookup_miss_hook(nullptr); }
  MissedTogether(const MissedTogether&) = delete;
  MissedTogether& operator=(const MissedTogether&) = delete;

 private:
  static void hook(std::wstring_view scheme, std::wstring_view) {
    thread_local bool looked = false;
    if (nocase::compare(scheme, scheme_) != 0 || std::exchange(looked, true)) return;
    all_looked_->arrive_and_wait();
  }
  static inline const wchar_t* scheme_ = nullptr;
  static inline std::latch* all_looked_ = nullptr;
};

// Eight callers that all missed the pair under the shared lock: each looks again under the
// exclusive lock, so the first one's accessor is the one they all take and the factory runs once.
TEST(SettingsLiteConcurrency, EightThreadsShareOneAccessorPerPair) {
  SettingsLite lite;
  std::atomic<int> made{0};
  lite.SetGenericAccessor(L"mem", CountedMapFactory(made));
  constexpr int kThreads = 8;
  std::latch all_looked(kThreads);
  MissedTogether gate(L"mem", all_looked);
  std::vector<std::shared_ptr<settings_accessor::AccessorBase>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      lite.Write(PropertyPath(i % 2 ? L"mem://shared/S/k" : L"MEM://SHARED/s/K"), Value(std::int32_t{i}));
      seen[i] = lite.storages().getAccessor(L"mem", L"Shared");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(made.load(), 1);
  ASSERT_NE(seen[0], nullptr);
  for (const auto& accessor : seen) EXPECT_EQ(accessor.get(), seen[0].get());
}

// The change a watcher thread reports while the store goes away: its destructor waits (at most
// 10 s) for the report, and the report reads through the front end.
struct PendingReport {
  std::mutex lock;
  std::condition_variable changed;
  settings_accessor::ChangeCallback callback;
  bool fire = false;
  bool done = false;
  bool timed_out = false;
};

class WatchedStore : public MapAccessor {
 public:
  explicit WatchedStore(std::shared_ptr<PendingReport> pending) : pending_(std::move(pending)) {}
  ~WatchedStore() override {
    std::unique_lock lock(pending_->lock);
    pending_->fire = true;
    pending_->changed.notify_all();
    pending_->timed_out = !pending_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return pending_->done; });
  }
  void SetChangeCallback(const settings_accessor::ChangeCallback& callback) override {
    MapAccessor::SetChangeCallback(callback);
    std::lock_guard lock(pending_->lock);
    pending_->callback = callback;
  }

 private:
  std::shared_ptr<PendingReport> pending_;
};

TEST(SettingsLiteConcurrency, FactoryReplacedWhileAReportWaitsForTheStorages) {
  SettingsLite lite;
  auto pending = std::make_shared<PendingReport>();
  lite.SetGenericAccessor(L"watched", [&](std::wstring_view) { return std::make_shared<WatchedStore>(pending); });
  lite.SetGenericAccessor(L"mem", [](std::wstring_view) { return std::make_shared<MapAccessor>(); });
  lite.Read(PropertyPath(L"watched://store/S/k"));
  std::atomic<int> reads{0};
  auto handle = lite.Subscribe(
      [&](settings_accessor::ChangeType, const PropertyPath&, const Value&) {
        lite.Read(PropertyPath(L"mem://other/S/k"));  // needs the storages lock
        ++reads;
      },
      PropertyPath());
  std::thread watcher([&] {
    settings_accessor::ChangeCallback callback;
    {
      std::unique_lock lock(pending->lock);
      pending->changed.wait(lock, [&] { return pending->fire; });
      callback = pending->callback;
    }
    callback(settings_accessor::ChangeType::added, L"S", L"k", Value(true));
    std::lock_guard lock(pending->lock);
    pending->done = true;
    pending->changed.notify_all();
  });
  lite.SetGenericAccessor(L"watched", [](std::wstring_view) { return std::make_shared<MapAccessor>(); });
  watcher.join();
  EXPECT_FALSE(pending->timed_out);
  EXPECT_EQ(reads.load(), 1);
}

// The accessor of a raw ini file watches its folder from its first use.
TEST(SettingsLiteConcurrency, OneIniAccessorPerExactPath) {
  SettingsLite lite;
  const std::wstring path = root::to_wide(test::sandbox_path("settings.ini"));
  const auto first = lite.GetIniFileAccessor(path);
  EXPECT_EQ(lite.GetIniFileAccessor(path), first);
  EXPECT_EQ(lite.storages().findObjectStorage(path), first);
  // Two spellings are two files on Linux.
  const std::wstring other = root::to_wide(test::sandbox_path("Settings.ini"));
  EXPECT_NE(lite.GetIniFileAccessor(other), first);
  first->Write(L"s", L"k", Value(std::int32_t{1}));
  EXPECT_FALSE(lite.GetIniFileAccessor(other)->Read(L"s", L"k"));
  EXPECT_EQ(first->Read(L"s", L"k"), Value(std::wstring(L"1")));
}

// Two spellings of one file name are two stores, and each is told when nobody needs its
// changes any more.
TEST(SettingsLiteConcurrency, CaseTwinsOfARawIniFileAreBothStopped) {
  SettingsLite lite;
  const std::wstring path = root::to_wide(test::sandbox_path("twin.ini"));
  const std::wstring twin_path = root::to_wide(test::sandbox_path("TWIN.ini"));
  const auto first = lite.GetIniFileAccessor(path);
  const auto twin = lite.GetIniFileAccessor(twin_path);
  ASSERT_NE(first, twin);
  EXPECT_EQ(lite.storages().findObjectStorage(path), first);
  EXPECT_EQ(lite.storages().findObjectStorage(twin_path), twin);
  EXPECT_EQ(lite.GetIniFileAccessor(path), first);
  lite.storages().disableWatching();
  lite.storages().stopWatching(0);
  lite.storages().disableNotifying();
  lite.storages().stopWatching(1);
  EXPECT_FALSE(first->watching() || first->notifying());
  EXPECT_FALSE(twin->watching() || twin->notifying());
}

}  // namespace
}  // namespace qel::settings_lite
