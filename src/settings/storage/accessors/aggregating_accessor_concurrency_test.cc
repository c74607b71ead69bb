// A chain destroyed while one of its stores reports a change on another thread: the report
// either reaches nothing or finishes before the chain goes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "gate.h"
#include "settings/storage/accessors/aggregating_accessor.h"
#include "settings/storage/testing/storage_testing.h"

namespace qel::settings_accessor {
namespace {

using settings::testing::ChangeRecorder;
using settings::testing::RecordingAccessor;
using settings_lite::Value;
using Lines = std::vector<std::string>;

// Long enough for any machine; a broken order fails the wait instead of hanging the test.
constexpr std::chrono::seconds kOrderLimit{10};

// A store whose reports stop between taking the callback and calling it: the callback it was
// given is wrapped, so the copy its report holds waits until the test lets it go. Clearing the
// callback (what a chain does to its children when it goes) is signalled.
class PausingAccessor : public RecordingAccessor {
 public:
  void SetChangeCallback(const ChangeCallback& callback) override {
    if (!callback) {
      RecordingAccessor::SetChangeCallback(nullptr);
      detached.open();
      return;
    }
    RecordingAccessor::SetChangeCallback(
        [this, callback](ChangeType type, std::wstring_view section, std::wstring_view key, const Value& value) {
          paused.open();
          EXPECT_TRUE(resume.pass_within(kOrderLimit));
          callback(type, section, key, value);
        });
  }

  test::gate paused, resume, detached;
};

// The report took the chain's callback, then the chain went: the report must reach nothing.
TEST(AggregatingAccessorConcurrency, AReportThatOutlivesItsChainReachesNothing) {
  auto child = std::make_shared<PausingAccessor>();
  ChangeRecorder recorder;
  auto chain = std::make_unique<aggregating_accessor>();
  chain->AddAccessor(child);
  chain->SetChangeCallback(recorder.callback());
  std::thread watcher([&] { child->Fire(ChangeType::added, L"S", L"k", Value(true)); });
  EXPECT_TRUE(child->paused.pass_within(kOrderLimit));
  chain.reset();
  EXPECT_TRUE(child->detached.pass_within(kOrderLimit));
  child->resume.open();
  watcher.join();
  EXPECT_TRUE(recorder.Take().empty());
}

// The report is inside the chain when the chain starts to go: the chain detaches its store at
// once, then waits until the report has ended.
TEST(AggregatingAccessorConcurrency, AChainWaitsForTheReportInProgress) {
  auto child = std::make_shared<PausingAccessor>();
  child->resume.open();  // this test pauses inside the chain instead
  ChangeRecorder order;
  test::gate inside;
  auto chain = std::make_unique<aggregating_accessor>();
  chain->AddAccessor(child);
  chain->SetChangeCallback([&](ChangeType, std::wstring_view, std::wstring_view, const Value&) {
    inside.open();
    EXPECT_TRUE(child->detached.pass_within(kOrderLimit));  // the chain's destructor has begun
    order.Add("report ended");
  });
  std::thread watcher([&] { child->Fire(ChangeType::added, L"S", L"k", Value(true)); });
  EXPECT_TRUE(inside.pass_within(kOrderLimit));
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
