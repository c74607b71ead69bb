// The monitoring data that crosses processes: the three records (one-element tuples) that a
// monitored process sends, and the start and stop requests with their replies that a monitoring
// process sends. The first byte picks the type and the form (binary bytes or JSON text); the rest
// is the input.
#include <cstddef>
#include <cstdint>

#include "data_round_trip.h"
#include "event_routing/rpc/monitoring_event_data.h"

namespace {

namespace rpc = qel::event_routing::rpc;

template <typename T>
void either_form(bool json, const std::uint8_t* bytes, std::size_t size) {
  if (json) {
    fuzz::json_round_trip<T>(bytes, size);
  } else {
    fuzz::binary_round_trip<T>(bytes, size);
  }
}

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
  if (size == 0) return 0;
  const bool json = data[0] & 1;
  const std::uint8_t* input = data + 1;
  const std::size_t length = size - 1;
  switch ((data[0] >> 1) % 7) {
    case 0:
      either_form<rpc::event_monitoring_record>(json, input, length);
      break;
    case 1:
      either_form<rpc::request_monitoring_record>(json, input, length);
      break;
    case 2:
      either_form<rpc::snowball_monitoring_record>(json, input, length);
      break;
    case 3:
      either_form<rpc::channel_monitor_request>(json, input, length);
      break;
    case 4:
      either_form<rpc::message_monitor_request>(json, input, length);
      break;
    case 5:
      either_form<rpc::channel_monitor_reply>(json, input, length);
      break;
    default:
      either_form<rpc::message_monitor_reply>(json, input, length);
      break;
  }
  return 0;
}
