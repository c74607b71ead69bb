// The per-channel event statistics written to the log.
#include <algorithm>
#include <sstream>
#include <utility>

#include "event_routing/event_routing.h"
#include "log/log_client.h"
#include "tasklib/unbiased_clock.h"

namespace qel::event_routing::impl {
namespace {
// 36'000'000'000 ticks in 3600 seconds makes 10'000'000 ticks a second, so one tick is 100 ns.
constexpr std::int64_t kPeriodTicks = 36'000'000'000;  // one hour
constexpr std::uint64_t kEventsPerPeriod = 1000;
constexpr std::size_t kListedPaths = 5;
// Six seconds in the same ticks.
constexpr std::int64_t kTenthMinuteTicks = 60'000'000;

std::int64_t now_ticks() { return tasklib::unbiased_clock::now().time_since_epoch().count(); }
}  // namespace

namespace detail {

std::shared_ptr<EventRoutingImpl::statistics_data_t> new_statistics_period(std::int64_t now) {
  auto statistics = std::make_shared<EventRoutingImpl::statistics_data_t>();
  statistics->begin = now;
  statistics->end = now + kPeriodTicks;
  return statistics;
}

std::string statistics_report_text(const EventRoutingImpl::statistics_data_t& statistics, std::int64_t now) {
  // Highest counts first; among equal counts the earlier path in byte order wins a place.
  std::vector<std::pair<std::string, std::uint64_t>> top(statistics.path_counts.begin(), statistics.path_counts.end());
  std::stable_sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (top.size() > kListedPaths) top.resize(kListedPaths);
  std::ostringstream text;
  // The integer division drops the rest before the step to floating point: 1'199'999'999 ticks
  // give 19 tenths, printed as 1.9.
  const double minutes = static_cast<double>((now - statistics.begin) / kTenthMinuteTicks) / 10.0;
  text << "Event routing statistic (in last " << minutes
       << " minutes):\n\tTotal event count: " << statistics.event_count
       << "\n\tPath count: " << statistics.path_counts.size() << "\n\tTop " << top.size() << " paths:";
  for (const auto& [path, count] : top) {
    std::string number = std::to_string(count);
    // Pads to six characters, so 1000 gets two spaces; a longer number is printed whole.
    if (number.size() < 6) number.insert(0, 6 - number.size(), ' ');
    text << "\n\t\t" << number << "  " << path;
  }
  return text.str();
}

}  // namespace detail

void EventRoutingImpl::Count(const std::string& path) noexcept {
  try {
    std::shared_ptr<statistics_data_t> replaced;
    {
      std::lock_guard guard(statistics_lock);
      // The map entry comes first because adding it can throw; the total then stays in step with
      // the counts.
      ++statistics->path_counts[path];
      ++statistics->event_count;
      const std::int64_t now = now_ticks();
      // The event that closes a period is already counted in it. A time equal to the end does not
      // close it yet.
      if (statistics->event_count >= kEventsPerPeriod || now > statistics->end) {
        // Only the swap happens under the lock. The old period then belongs to this thread alone,
        // so sorting and logging it below does not hold up other broadcasters.
        replaced = std::exchange(statistics, detail::new_statistics_period(now));
      }
    }
    if (replaced) Report(*replaced);
  } catch (...) {
    // Out of memory for a map entry: the event goes uncounted.
  }
}

// Called from Count after the lock is released. Exceptions stop here, since one leaving a noexcept
// function would end the process.
void EventRoutingImpl::Report(const statistics_data_t& statistics) noexcept {
  try {
    log::Stream(log::level::debug, QEL_LOG_SITE("event_rout", "0C6E3A73"))
        << detail::statistics_report_text(statistics, now_ticks());
  } catch (...) {
  }
}

}  // namespace qel::event_routing::impl
