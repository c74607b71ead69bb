// What event and snowball dispatch share: the times of a monitored part, the monitoring ids
// added to the parameters, and the monitor call made while a handler's exception is on its way.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "event_routing/routing_parameters.h"
#include "perfstats/perfstats.h"

namespace qel::event_routing::impl::detail {

// Wall and processor seconds since `start`; NaN where a frequency cannot be had.
void measure_since(const perfstats::TimePoint& start, double& duration_sec, double& cpu_sec) noexcept;
// The start of a measurement for monitors; none (zeros) when no monitor will see it, so that a
// message nobody watches costs no clock reads (the thread's cycles are a system call).
inline perfstats::TimePoint start_if(bool measured) {
  return measured ? perfstats::TimePoint::now() : perfstats::TimePoint{};
}

// A copy of `parameters` with "monitoring_message_id" = `id` and, unless present,
// "monitoring_message_pid" = this process; both with empty text.
routing_parameters with_monitoring_id(const routing_parameters& parameters, std::uint32_t id);

// Logs (error, "event_rout") a monitor's exception that came while a handler's exception was
// already on its way. Never throws.
void log_monitor_failure(const std::exception_ptr& monitor_exception) noexcept;

// Runs `notify`. Monitors are told explicitly on both paths, never from a destructor during
// unwinding: with `handler_failed` a monitor's exception is logged so that the handler's goes
// on; otherwise it reaches the caller.
template <typename F>
void notify_monitors(F&& notify, bool handler_failed) {
  if (!handler_failed) {
    notify();
    return;
  }
  try {
    notify();
  } catch (...) {
    log_monitor_failure(std::current_exception());
  }
}

// The pieces of a ';'-separated path list, empty pieces dropped.
std::vector<std::string> split_path_list(const std::string& paths);

}  // namespace qel::event_routing::impl::detail
