/*
 * Checks the statistics a channel logs and the records it gives to monitor handlers. The
 * statistics tests put a fixed clock in place before they create the channel, because the
 * channel's first period begins at the time it reads then. Reports are read back from a log
 * capture that is declared before the channel, so it still exists when the channel writes its last
 * report on destruction. The monitoring tests compare the parameters seen by a handler with those
 * seen by the monitor.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "event_routing/event_routing.h"
#include "event_routing/monitor/message_counters.h"
#include "event_routing/testing/test_task_services.h"
#include "log/testing/log_capture.h"
#include "platform/processthreadsapi.h"
#include "tasklib/testing/recording_processor.h"
#include "tasklib/unbiased_clock.h"

namespace qel::event_routing::impl {
namespace {

using serialization::const_holder_ptr;

constexpr std::int64_t kStatisticsStart = 5'000'000'000;
// Has to equal the period length in the implementation, since the hour test places its events
// exactly on that boundary and one tick past it.
constexpr std::int64_t kOneHourTicks = 36'000'000'000;

std::shared_ptr<EventRoutingImpl> statistics_channel() {
  return EventRoutingImpl::Create(
      std::make_shared<testing::test_task_services>(std::make_shared<tasklib::testing::recording_processor>()));
}

// Keeps just the statistics reports, so other debug messages of the same category do not disturb
// the counts in the tests.
std::vector<std::string> statistics_reports(const log::test::log_capture& capture) {
  std::vector<std::string> reports;
  for (const auto& message : capture.messages("debug", "event_rout"))
    if (message.find("Event routing statistic") != std::string::npos) reports.push_back(message);
  return reports;
}

TEST(EventStatistics, ReportTextListsTheTopFivePaths) {
  EventRoutingImpl::statistics_data_t statistics;
  statistics.begin = 100;
  // The four paths with count 3 take the places after b in path order. That fills the five places,
  // so g with 2 and a with 1 are left out, though the path count still says 7.
  statistics.path_counts = {{"a", 1}, {"b", 1234567}, {"c", 3}, {"d", 3}, {"e", 3}, {"f", 3}, {"g", 2}};
  statistics.event_count = 1234582;
  // 19.99 tenths of a minute: the fraction is dropped.
  EXPECT_EQ(detail::statistics_report_text(statistics, 100 + 1'199'999'999),
            "Event routing statistic (in last 1.9 minutes):\n"
            "\tTotal event count: 1234582\n"
            "\tPath count: 7\n"
            "\tTop 5 paths:\n"
            "\t\t1234567  b\n"
            "\t\t     3  c\n"
            "\t\t     3  d\n"
            "\t\t     3  e\n"
            "\t\t     3  f");
}

TEST(EventStatistics, ThousandthEventReportsAndStartsANewPeriod) {
  tasklib::testing::scoped_unbiased_clock clock(kStatisticsStart);
  log::test::log_capture capture;
  const auto channel = statistics_channel();
  // One event short of the limit, so nothing may be reported yet.
  for (int i = 0; i < 999; ++i) channel->BroadcastEvent("p", nullptr, {}, nullptr);
  EXPECT_TRUE(statistics_reports(capture).empty());
  channel->BroadcastEvent("p", nullptr, {}, nullptr);
  const auto reports = statistics_reports(capture);
  ASSERT_EQ(reports.size(), 1u);
  // The clock stands still, so the period is 0 minutes long. The total of 1000 shows that the
  // event which triggered the report is part of it.
  EXPECT_NE(reports[0].find("Event routing statistic (in last 0 minutes):\n\tTotal event count: 1000\n\tPath "
                            "count: 1\n\tTop 1 paths:\n\t\t  1000  p"),
            std::string::npos)
      << reports[0];
  // Counts as the first event of the new period. If the total were not reset, this broadcast would
  // report again.
  channel->BroadcastEvent("p", nullptr, {}, nullptr);
  EXPECT_EQ(statistics_reports(capture).size(), 1u);
}

TEST(EventStatistics, FirstEventAfterAnHourReports) {
  tasklib::testing::scoped_unbiased_clock clock(kStatisticsStart);
  log::test::log_capture capture;
  const auto channel = statistics_channel();
  channel->BroadcastEvent("a", nullptr, {}, nullptr);
  clock.set(kStatisticsStart + kOneHourTicks);
  channel->BroadcastEvent("a", nullptr, {}, nullptr);  // at the end, not past it
  EXPECT_TRUE(statistics_reports(capture).empty());
  // One tick past the end is enough. The event for b is counted before the check, so it appears in
  // the closing period: a twice and b once, 3 in total.
  clock.set(kStatisticsStart + kOneHourTicks + 1);
  channel->BroadcastEvent("b", nullptr, {}, nullptr);
  const auto reports = statistics_reports(capture);
  ASSERT_EQ(reports.size(), 1u);
  // 36'000'000'001 ticks hold 600 whole tenths of a minute, so the extra tick does not show and
  // the text says 60.
  EXPECT_NE(reports[0].find("Event routing statistic (in last 60 minutes):\n\tTotal event count: 3\n\tPath "
                            "count: 2\n\tTop 2 paths:\n\t\t     2  a\n\t\t     1  b"),
            std::string::npos)
      << reports[0];
}

TEST(EventStatistics, DestroyedChannelReportsItsCount) {
  tasklib::testing::scoped_unbiased_clock clock(kStatisticsStart);
  log::test::log_capture capture;
  {
    const auto channel = statistics_channel();
    // Ten events on a standing clock reach neither limit, so the report can come only from the end
    // of the channel.
    for (int i = 0; i < 10; ++i) channel->BroadcastEvent("ten", nullptr, {}, nullptr);
    EXPECT_TRUE(statistics_reports(capture).empty());
  }
  const auto reports = statistics_reports(capture);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("Total event count: 10\n"), std::string::npos) << reports[0];
}

// Owns copies of what the monitor was passed by reference, so the values can be examined after the
// broadcast has returned.
struct monitored {
  std::string path;
  routing_parameters parameters;
  monitor::event_handling_info_2 record;
};

TEST(EventMonitoring, IdsComeFromTheProcessCounterAndPresentIdsStay) {
  const auto channel = statistics_channel();
  std::vector<routing_parameters> handled;
  std::vector<monitored> seen;
  const auto handler = channel->RegisterEventHandler(
      nullptr, "m",
      [&](const std::string&, const const_holder_ptr&, const routing_parameters& parameters) {
        handled.push_back(parameters);
        return true;
      },
      nullptr, "h");
  const auto monitor = channel->RegisterMonitorHandler([&](const std::string& path, const const_holder_ptr&,
                                                           const routing_parameters& parameters,
                                                           const monitor::event_handling_info_2& record) {
    seen.push_back({path, parameters, record});
  });
  // Asking for the number also uses it up, so the next broadcast that needs an id gets before + 1.
  const std::uint32_t before = event_routing::detail::NextEventMessageId();
  channel->BroadcastEvent("m", nullptr, {}, nullptr);
  // Brings its own id, so it takes none from the counter and no process id is added to its
  // parameters.
  channel->BroadcastEvent("m", nullptr, {{"monitoring_message_id", {77, ""}}}, nullptr);
  const auto pid = static_cast<std::int64_t>(platform::GetCurrentProcessId());
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(handled[0],
            (routing_parameters{{"monitoring_message_id", {before + 1, ""}}, {"monitoring_message_pid", {pid, ""}}}));
  EXPECT_EQ(handled[1], (routing_parameters{{"monitoring_message_id", {77, ""}}}));
  // The first broadcast took before + 1 and the second took nothing, which leaves before + 2 for
  // this call.
  EXPECT_EQ(event_routing::detail::NextEventMessageId(), before + 2);
  // Per broadcast: the sync part's record, then the broadcast's own.
  ASSERT_EQ(seen.size(), 4u);
  // The record of a single part fills handlerInfo and leaves the handler list empty; the record of
  // the whole broadcast does the reverse.
  EXPECT_EQ(seen[0].record.handlerInfo->description, "Sync: h");
  EXPECT_EQ(seen[0].record.handlerInfo->pathLevel, 1);
  EXPECT_TRUE(seen[0].record.handlers.empty());
  EXPECT_FALSE(seen[1].record.handlerInfo.has_value());
  ASSERT_EQ(seen[1].record.handlers.size(), 1u);
  EXPECT_EQ(seen[1].record.handlers[0].description, "h");
  EXPECT_EQ(seen[1].path, "m");
  // The monitor sees the parameters with the ids already added, the same as the handler got.
  EXPECT_EQ(seen[1].parameters, handled[0]);
  EXPECT_FALSE(std::isnan(seen[1].record.durationSec));
}

TEST(EventMonitoring, ThrowingMonitorReachesTheBroadcasterAndTheEventIsCounted) {
  log::test::log_capture capture;
  {
    const auto channel = statistics_channel();
    const auto monitor = channel->RegisterMonitorHandler(
        [](const std::string&, const const_holder_ptr&, const routing_parameters&,
           const monitor::event_handling_info_2&) { throw std::runtime_error("monitor failed"); });
    // Unlike an exception from a handler's synchronous part, one from a monitor leaves
    // BroadcastEvent. The monitor is called here although no handler is registered for "x".
    EXPECT_THROW(channel->BroadcastEvent("x", nullptr, {}, nullptr), std::runtime_error);
  }
  // The report written as the channel goes shows that the event was counted in spite of the
  // exception.
  EXPECT_TRUE(capture.contains("debug", "Total event count: 1\n"));
}

}  // namespace
}  // namespace qel::event_routing::impl
