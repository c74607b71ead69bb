/*
 * Times a monitored part, marks a copy of the parameters with a message's number and process, and
 * logs exceptions of monitors. Wall time and processor time are worked out separately, so losing
 * the second leaves the first usable. The logger reports a monitor's exception and returns, which
 * leaves the handler's exception as the one that travels on.
 */
#include "event_routing/monitor/dispatch_support.h"

#include <limits>

#include "log/log_client.h"
#include "platform/processthreadsapi.h"
#include "root/strings.h"

namespace qel::event_routing::impl::detail {

void measure_since(const perfstats::TimePoint& start, double& duration_sec, double& cpu_sec) noexcept {
  // Read before any arithmetic, so that the calculation is not part of the measured time.
  const perfstats::TimePoint end = perfstats::TimePoint::now();
  duration_sec = static_cast<double>(end.counter - start.counter) / perfstats::qpc_frequency();
  try {
    cpu_sec = static_cast<double>(end.cycles - start.cycles) / perfstats::cpu_frequency();
  } catch (...) {
    cpu_sec = std::numeric_limits<double>::quiet_NaN();  // the processor clock could not be read
  }
}

routing_parameters with_monitoring_id(const routing_parameters& parameters, std::uint32_t id) {
  routing_parameters copy = parameters;
  // Assignment replaces an id already present, while the insert below keeps an existing pid: id 9
  // applied to id 5, pid 70 gives 9 and 70.
  copy[parameter_names::monitoring_message_id] = {static_cast<std::int64_t>(id), {}};
  copy.insert(
      {parameter_names::monitoring_message_pid, {static_cast<std::int64_t>(platform::GetCurrentProcessId()), {}}});
  return copy;
}

void log_monitor_failure(const std::exception_ptr& monitor_exception) noexcept {
  // Rethrowing recovers the type behind the pointer, which must not be null.
  try {
    std::rethrow_exception(monitor_exception);
  } catch (const std::exception& e) {
    log::LogException(log::level::error, QEL_LOG_SITE("event_rout", "B3D90F41"), e,
                      "A monitor failed while a handler's exception was on its way.");
  } catch (...) {
    log::Stream(log::level::error, QEL_LOG_SITE("event_rout", "B3D90F42"))
        << "A monitor failed with an unknown exception while a handler's exception was on its way.";
  }
}

std::vector<std::string> split_path_list(const std::string& paths) { return string::split(paths, ";", false); }

}  // namespace qel::event_routing::impl::detail
