// Monitoring records, remote exception descriptions and handler listings from other processes,
// in their byte and JSON forms. The first byte picks the record and the form, the rest is the input. Reading never
// crashes and fails only with the readers' own errors; a record read once writes a form that
// reads back to the same form.
#include <json/writer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "event_routing/enumerate_handlers.h"
#include "event_routing/monitor/monitoring_records.h"
#include "event_routing/remote/remote_exception_data.h"
#include "root/exceptions.h"
#include "serialization/binary_layout.h"
#include "serialization/json_text.h"

namespace {

namespace er = qel::event_routing;
using blob = std::vector<std::uint8_t>;

// Records by their own forms (found by their namespace), handler listings by the serialization
// library's compound layout.
using qel::serialization::Deserialize;
using qel::serialization::Serialize;

template <typename R>
blob written_bytes(const R& record) {
  blob bytes;
  qel::serialization::out_blob_stream stream(bytes);
  Serialize(stream, record);
  stream.finish();
  return bytes;
}

template <typename R>
void binary_round_trip(const blob& input) {
  R record;
  try {
    qel::serialization::in_blob_ref_stream stream(input);
    Deserialize(stream, record);
  } catch (const qel::exceptions::error&) {
    return;
  } catch (const std::runtime_error&) {
    return;  // the blob ends early
  }
  const blob first = written_bytes(record);
  R again;
  qel::serialization::in_blob_ref_stream stream(first);
  Deserialize(stream, again);
  if (written_bytes(again) != first) std::abort();
}

template <typename R>
void json_round_trip(const Json::Value& json) {
  using qel::serialization::FromJson;  // the listings' readers and writers
  using qel::serialization::ToJson;
  R record;
  try {
    FromJson(json, record);
  } catch (const qel::exceptions::error&) {
    return;
  } catch (const Json::Exception&) {
    return;  // a number outside the 64-bit conversions
  }
  const std::string first = Json::FastWriter().write(ToJson(record));
  Json::Value reparsed;
  qel::serialization::detail::read_json_text(first.data(), first.data() + first.size(), reparsed);
  R again;
  FromJson(reparsed, again);
  if (Json::FastWriter().write(ToJson(again)) != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0] % 13;
  const blob input(data + 1, data + size);
  switch (selector) {
    case 0:
      binary_round_trip<er::monitor::event_handling_info_2>(input);
      return 0;
    case 1:
      binary_round_trip<er::monitor::request_handling_info_3>(input);
      return 0;
    case 2:
      binary_round_trip<er::monitor::snowball_handling_info_3>(input);
      return 0;
    case 9:
      binary_round_trip<er::enumerate_handlers::enumeration>(input);
      return 0;
    case 10:
      binary_round_trip<er::enumerate_handlers::enumeration_2>(input);
      return 0;
    default:
      break;
  }
  // JSON text from another process reaches the readers through the serialization library's parser.
  Json::Value json;
  try {
    const char* text = reinterpret_cast<const char*>(data + 1);
    qel::serialization::detail::read_json_text(text, text + input.size(), json);
  } catch (const qel::exceptions::error&) {
    return 0;
  }
  switch (selector) {
    case 3:
      json_round_trip<er::monitor::event_handling_info_2>(json);
      break;
    case 4:
      json_round_trip<er::monitor::request_handling_info_3>(json);
      break;
    case 5:
      json_round_trip<er::monitor::snowball_handling_info_3>(json);
      break;
    case 6:
      json_round_trip<er::monitor::handler_timing_info>(json);
      break;
    case 7:
      json_round_trip<er::remote_exception_data>(json);
      break;
    case 11:
      json_round_trip<er::enumerate_handlers::enumeration>(json);
      break;
    case 12:
      json_round_trip<er::enumerate_handlers::enumeration_2>(json);
      break;
    default: {
      er::routing_parameters attributes;
      try {
        er::monitor::AttributesFromJson(json, attributes);
      } catch (const qel::exceptions::error&) {
        return 0;
      } catch (const Json::Exception&) {
        return 0;
      }
      er::routing_parameters again;
      er::monitor::AttributesFromJson(er::monitor::AttributesToJson(attributes), again);
      if (again != attributes) std::abort();
    }
  }
  return 0;
}
