// A chain destroyed while one of its stores reports a change on another thread: the report
// either reaches nothing or finishes before the chain goes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "settings/storage/aggregating_accessor.h"
#include "settings/storage/testing/storage_testing.h"

namespace qel::settings_accessor {
namespace {

using settings::testing::ChangeRecorder;
using settings::testing::RecordingAccessor;
using settings_lite::Value;
using Lines = std::vector<std::string>;

// A one-way signal between two threads. The wait gives up after 10 s so that a broken order
// fails the test instead of hanging it.
class Signal {
 public:
  void Raise() {
    std::lock_guard lock(lock_);
    raised_ = true;
    changed_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return raised_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// A store whose reports stop between taking the callback and calling it: the callback it was
// given is wrapped, so the copy its report holds waits until the test lets it go. Clearing the
// callback (what a chain does to its children when it goes) is signalled.
class PausingAccessor : public RecordingAccessor {
 public:
  void SetChangeCallback(const ChangeCallback& callback) override {
    if (!callback) {
      RecordingAccessor::SetChangeCallback(nullptr);
      detached.Raise();
      return;
    }
    RecordingAccessor::SetChangeCallback(
        [this, callback](ChangeType type, std::wstring_view section, std::wstring_view key, const Value& value) {
          paused.Raise();
          EXPECT_TRUE(resume.Wait());
          callback(type, section, key, value);
        });
  }

  Signal paused, resume, detached;
};

// The report took the chain's callback, then the chain went: the report must reach nothing.
TEST(AggregatingAccessorConcurrency, AReportThatOutlivesItsChainReachesNothing) {
  auto child = std::make_shared<PausingAccessor>();
  ChangeRecorder recorder;
  auto chain = std::make_unique<aggregating_accessor>();
  chain->AddAccessor(child);
  chain->SetChangeCallback(recorder.callback());
  std::thread watcher([&] { child->Fire(ChangeType::added, L"S", L"k", Value(true)); });
  ASSERT_TRUE(child->paused.Wait());
  chain.reset();
  EXPECT_TRUE(child->detached.Wait());
  child->resume.Raise();
  watcher.join();
  EXPECT_TRUE(recorder.Take().empty());
}

// The report is inside the chain when the chain starts to go: the chain detaches its store at
// once, then waits until the report has ended.
TEST(AggregatingAccessorConcurrency, AChainWaitsForTheReportInProgress) {
  auto child = std::make_shared<PausingAccessor>();
  child->resume.Raise();  // this test pauses inside the chain instead
  ChangeRecorder order;
  Signal inside;
  auto chain = std::make_unique<aggregating_accessor>();
  chain->AddAccessor(child);
  chain->SetChangeCallback([&](ChangeType, std::wstring_view, std::wstring_view, const Value&) {
    inside.Raise();
    EXPECT_TRUE(child->detached.Wait());  // the chain's destructor has begun
    order.Add("report ended");
  });
  std::thread watcher([&] { child->Fire(ChangeType::added, L"S", L"k", Value(true)); });
  ASSERT_TRUE(inside.Wait());
  std::thread destroyer([&] {
    chain.reset();
    order.Add("chain gone");
  });
  watcher.join();
  destroyer.join();
  EXPECT_EQ(order.Take(), (Lines{"report ended", "chain gone"}));
  child->Fire(ChangeType::modified, L"S", L"k", Value(false));  // detached: reaches nothing
}

}  // namespace
}  // namespace qel::settings_accessor
