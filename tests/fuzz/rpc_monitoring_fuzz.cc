// The monitoring data that crosses processes: the three records (one-element tuples) that a
// monitored process sends, and the start and stop requests with their replies that a monitoring
// process sends. The first byte picks the type and the form (binary bytes or JSON text); the rest
// is the input.
#include <cstddef>
#include <cstdint>

#include "data_round_trip.h"
#include "event_routing/rpc/tools/monitoring_event_data.h"

namespace {

namespace rpc = qel::event_routing::rpc;

bool registered() {
  rpc::impl::RegisterEventRecordType();
  rpc::impl::RegisterRequestRecordType();
  rpc::impl::RegisterSnowballRecordType();
  rpc::impl::RegisterChannelMonitorRequestTypes();
  rpc::impl::RegisterMessageMonitorRequestTypes();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = registered();
  (void)ready;
  fuzz::round_trip_one_of<rpc::event_monitoring_record, rpc::request_monitoring_record, rpc::snowball_monitoring_record,
                          rpc::channel_monitor_request, rpc::message_monitor_request, rpc::channel_monitor_reply,
                          rpc::message_monitor_reply>(data, size);
  return 0;
}
