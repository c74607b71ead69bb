// The log collection payload: its name, its readiness over seven days and the report texts
// added when the body is prepared.
#include "app/payloads/log_payload.h"

#include <gtest/gtest.h>

#include "app/globals.h"
#include "log/testing/log_capture.h"
#include "root/text.h"
#include "sandbox.h"
#include "test_helpers.h"

namespace qel::bugreport {
namespace {

using qel::test::filetime::kDay;
using qel::test::filetime::kMinute;
// A fixed time in 100-ns ticks, so the cases at the exact limits do not depend on the clock.
constexpr std::int64_t kNow = 17'000'000'000'000'000;

// Product, version and history live in the shared Globals, and both the name and the readiness
// depend on them, so they are reset around each test.
class LogsPayloadTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_globals(); }
  void TearDown() override { testing::reset_globals(); }
};

TEST_F(LogsPayloadTest, SlotValues) {
  Globals::Instance().product = 15;
  Globals::Instance().version = "1.2.3.4";
  LogsPayload logs(false);
  LogsPayload report(true);
  EXPECT_EQ(logs.TypeId(), 2u);
  EXPECT_EQ(logs.SubType(), 100u);
  EXPECT_EQ(report.SubType(), 102u);
  EXPECT_EQ(logs.MaxFailures(), 3);
  EXPECT_EQ(logs.Name(), L"LogFiles-15-1.2.3.4");
  EXPECT_EQ(report.Name(), L"LogFilesWithReport-15-1.2.3.4");
  EXPECT_EQ(logs.fileFilter,
            L"*.ini;*.log;*.log.1;*.log.old;*.xml;*.json;*.def;*.etl;*.bxlog;*.taskperflog.gz;license.*");
  std::int64_t time = 0;
  logs.Timestamp(time);
  EXPECT_EQ(time, logs.created);
  // Allows a whole day: this checks only that `created` comes from the same clock and unit, not
  // its precision.
  EXPECT_LE(CurrentTicks() - logs.created, kDay);
  testing::reset_globals();
  Globals::Instance().version = "0.0.0.0";
  // After the reset the product number is -1, and its minus sign follows the separator, hence the
  // two dashes.
  EXPECT_EQ(LogsPayload(false).Name(), L"LogFiles--1-0.0.0.0");
}

TEST_F(LogsPayloadTest, ReadinessOverSevenDays) {
  using S = SubmitState;
  using R = PayloadReadiness;
  struct Case {
    const char* what;
    std::vector<StatusRecord> history;
    R expected;
    const char* message;
  };
  // Records run from oldest to newest, as the judge takes the last one for the latest. Both limits
  // are inclusive: a success exactly seven days old and a failure exactly two hours old still hold
  // the collection back, while 121 minutes are enough. The three failures of one week have
  // different states, which count alike, and the newest is a day old, so the retry wait plays no
  // part.
  const std::vector<Case> cases = {
      {"no history", {}, R::ReadyToSend, nullptr},
      {"success six days ago",
       {{kNow - 6 * kDay, S::Sent}},
       R::RetryLater,
       "Regular log send interval not reached yet"},
      {"success eight days ago", {{kNow - 8 * kDay, S::Sent}}, R::ReadyToSend, nullptr},
      {"success exactly seven days ago", {{kNow - 7 * kDay, S::Sent}}, R::RetryLater, "Regular log send interval"},
      {"three failures this week",
       {{kNow - 3 * kDay, S::SubmitError}, {kNow - 2 * kDay, S::LocalError}, {kNow - kDay, S::UnknownAnswer}},
       R::GivenUp,
       "Too many failures sending logs in this interval, skipping..."},
      {"three failures eight days old",
       {{kNow - 10 * kDay, S::SubmitError}, {kNow - 9 * kDay, S::SubmitError}, {kNow - 8 * kDay, S::SubmitError}},
       R::ReadyToSend,
       nullptr},
      {"failure 90 minutes ago",
       {{kNow - 90 * kMinute, S::SubmitError}},
       R::RetryLater,
       "Retry interval not reached yet, skipping..."},
      {"failure exactly two hours ago", {{kNow - 120 * kMinute, S::SubmitError}}, R::RetryLater, "Retry interval"},
      {"failure 121 minutes ago", {{kNow - 121 * kMinute, S::SubmitError}}, R::ReadyToSend, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::test::log_capture capture;
    EXPECT_EQ(detail::judge_logs_history(c.history, kNow), c.expected);
    if (c.message) {
      EXPECT_TRUE(capture.contains("notice", c.message));
    } else {
      // A collection that is ready must not log a reason for waiting.
      EXPECT_TRUE(capture.messages("notice", "bug_report").empty());
    }
  }
}

TEST_F(LogsPayloadTest, ForceAndTheRecordedHistory) {
  LogsPayload payload(false);
  EXPECT_EQ(payload.CheckReadiness(false), PayloadReadiness::ReadyToSend);
  // Stored under the payload's Name(), where the next CheckReadiness finds it; force skips the
  // history altogether.
  payload.RecordSubmitState(SubmitState::Sent);
  EXPECT_EQ(payload.CheckReadiness(false), PayloadReadiness::RetryLater);
  EXPECT_EQ(payload.CheckReadiness(true), PayloadReadiness::ReadyToSend);
  // Another product version keeps its own history.
  Globals::Instance().version = "2.0.0.0";
  // The version is part of the name, so this payload looks up a history that is still empty.
  EXPECT_EQ(LogsPayload(false).CheckReadiness(false), PayloadReadiness::ReadyToSend);
}

TEST_F(LogsPayloadTest, PrepareContentsAddsReportTextsToReportsOnly) {
  LogsPayload logs(false);
  // CollectFiles is not called in this test, so whatever turns up in `files` was added by
  // PrepareContents.
  logs.PrepareContents();
  EXPECT_TRUE(logs.prepared);
  EXPECT_TRUE(logs.files.empty());
  LogsPayload report(true);
  report.PrepareContents();
  EXPECT_TRUE(report.prepared);
  // Stops the test here on a wrong count, before files[4] could be read past the end.
  ASSERT_EQ(report.files.size(), 5u);
  EXPECT_EQ(report.files[0].content->name, L"DriverList");
  EXPECT_EQ(report.files[4].content->name, L"ServiceList");
}

}  // namespace
}  // namespace qel::bugreport
