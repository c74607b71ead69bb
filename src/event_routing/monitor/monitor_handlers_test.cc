/*
 * Checks the single-threaded rules of a monitor set: what a snapshot contains, what a release does
 * to the order, and how exceptions and misuse come out. The fixture's functions append "name:path"
 * to a shared list, so one comparison shows both who was called and in which order. A registration
 * ends with its cookie, which is why the tests keep every cookie in a variable even when it is not
 * used again.
 */
#include "event_routing/monitor/monitor_handlers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/testing/log_capture.h"

namespace qel::event_routing {
namespace {

using name_monitors = MonitorHandlers<void(const std::string&)>;

class MonitorHandlerSet : public ::testing::Test {
 protected:
  std::shared_ptr<tasklib::keep_registered> add(const std::string& name) {
    return set_->RegisterMonitorHandler([this, name](const std::string& path) { calls_.push_back(name + ":" + path); });
  }
  // Takes a fresh snapshot on each call; tests about older snapshots call Notify on the set
  // directly.
  void notify(const std::string& path) { set_->Notify(set_->GetMonitors(), path); }

  std::shared_ptr<name_monitors> set_ = std::make_shared<name_monitors>();
  std::vector<std::string> calls_;
};

TEST_F(MonitorHandlerSet, SnapshotTakenBeforeRegistrationMissesIt) {
  const auto a = add("A");
  const auto snapshot = set_->GetMonitors();
  const auto b = add("B");
  set_->Notify(snapshot, "m");
  EXPECT_EQ(calls_, (std::vector<std::string>{"A:m"}));
  calls_.clear();
  notify("n");
  EXPECT_EQ(calls_, (std::vector<std::string>{"A:n", "B:n"}));
}

TEST_F(MonitorHandlerSet, ReleasedBeforeNotifyIsNotCalled) {
  const auto a = add("A");
  auto b = add("B");
  const auto snapshot = set_->GetMonitors();
  // The snapshot holds the function only weakly, so the entry for B is still in it but can no
  // longer be locked, and Notify passes over it.
  b.reset();
  set_->Notify(snapshot, "m");
  EXPECT_EQ(calls_, (std::vector<std::string>{"A:m"}));
}

TEST_F(MonitorHandlerSet, ReleaseMovesTheLastIntoTheGap) {
  auto a = add("A");
  const auto b = add("B");
  const auto c = add("C");
  // The list A, B, C becomes C, B: the last entry fills the first place, so registration order is
  // not kept after a release.
  a.reset();
  notify("m");
  EXPECT_EQ(calls_, (std::vector<std::string>{"C:m", "B:m"}));
}

TEST_F(MonitorHandlerSet, ReleaseAfterTheSetIsGoneDoesNothing) {
  log::test::log_capture capture;
  auto a = add("A");
  // The cookie refers to the set weakly and does not keep it alive; the later release finds no set
  // and returns without logging.
  set_.reset();
  a.reset();
  EXPECT_TRUE(capture.messages("error").empty());
}

TEST_F(MonitorHandlerSet, ExceptionOfAMonitorEndsTheRound) {
  const auto a = add("A");
  const auto thrower = set_->RegisterMonitorHandler([](const std::string&) { throw std::runtime_error("monitor"); });
  const auto c = add("C");
  // A has already run when the second function throws, and C, which comes after it, is not
  // reached.
  EXPECT_THROW(notify("m"), std::runtime_error);
  EXPECT_EQ(calls_, (std::vector<std::string>{"A:m"}));
}

TEST_F(MonitorHandlerSet, EmptyFunctionThrowsBadFunctionCall) {
  // Registration accepts an empty function. Notify checks only that the function object still
  // exists, so the failure appears at the call.
  const auto empty = set_->RegisterMonitorHandler(name_monitors::function_type());
  EXPECT_THROW(notify("m"), std::bad_function_call);
}

TEST_F(MonitorHandlerSet, SetOutsideASharedPointerRefusesRegistration) {
  // An object on the stack has no shared owner, so shared_from_this throws before anything is
  // added to the list.
  name_monitors loose;
  EXPECT_THROW(loose.RegisterMonitorHandler([](const std::string&) {}), std::bad_weak_ptr);
}

TEST_F(MonitorHandlerSet, RequestSetPassesEveryArgument) {
  auto requests = std::make_shared<RequestMonitorHandlers>();
  std::string seen;
  const auto cookie = requests->RegisterMonitorHandler(
      [&](const std::string& path, const auto&, const auto&, const auto&, const routing_parameters& parameters,
          const monitor::request_handling_info_3& info, std::exception_ptr error) {
        seen = path + "|" + std::to_string(parameters.size()) + "|" + std::to_string(static_cast<int>(info.phase)) +
               "|" + (error ? "error" : "none");
      });
  monitor::request_handling_info_3 info;
  info.phase = monitor::request_handling_phase::finished;
  requests->Notify(requests->GetMonitors(), "p", nullptr, nullptr, nullptr, routing_parameters{{"a", {}}}, info,
                   std::make_exception_ptr(std::runtime_error("x")));
  // Path "p", one parameter, the number of the finished phase, and a non-null exception pointer.
  EXPECT_EQ(seen, "p|1|4|error");
}

}  // namespace
}  // namespace qel::event_routing
