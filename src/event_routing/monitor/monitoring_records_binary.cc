/*
 * Writes and reads the monitoring records as bare byte sequences. The stream carries no member
 * names, so each Deserialize has to read the same members in the same order and width as its
 * Serialize wrote them. The three message records start with their attributes and then hand
 * vectors and optionals to the serialization library, which comes back to the handler forms here
 * for the elements. Reads go straight into the target, so a read that throws midway leaves the
 * earlier members already replaced.
 */
#include <utility>

#include "event_routing/monitor/monitoring_records.h"
#include "serialization/binary_layout.h"

namespace qel::event_routing::monitor {
using serialization::in_stream_ifc;
using serialization::out_stream_ifc;

// Optionals (a presence byte: any non-zero byte means present) and vectors (a count checked
// against the whole input before the vector grows) take the serialization library's forms, which
// find the record forms below by their namespace.

void SerializeAttributes(out_stream_ifc& stream, const routing_parameters& attributes) {
  serialization::detail::write_count(stream, attributes.size());
  for (const auto& [name, value] : attributes) {
    serialization::Serialize(stream, name);
    serialization::Serialize(stream, value.number);
    serialization::Serialize(stream, value.text);
  }
}

void DeserializeAttributes(in_stream_ifc& stream, routing_parameters& attributes) {
  const std::uint32_t count = serialization::detail::read_count(stream);
  // Every entry takes more than one byte, so a count above the input's size cannot be true: 101
  // entries in a 100-byte input are refused before the loop. A smaller false count passes this
  // check and is met only while entries are being read.
  if (count > stream.size()) serialization::detail::throw_invalid_map_size(count);
  // Filled apart from the target, so that an exception in the loop leaves the caller's attributes
  // as they were.
  routing_parameters read;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string name;
    routing_parameter_value value;
    serialization::Deserialize(stream, name);
    serialization::Deserialize(stream, value.number);
    serialization::Deserialize(stream, value.text);
    read.emplace(std::move(name), std::move(value));  // the first occurrence wins
  }
  attributes = std::move(read);
}

void Serialize(out_stream_ifc& stream, const handler_info& value) {
  serialization::Serialize(stream, value.pathLevel);
  serialization::Serialize(stream, value.description);
}

void Deserialize(in_stream_ifc& stream, handler_info& value) {
  serialization::Deserialize(stream, value.pathLevel);
  serialization::Deserialize(stream, value.description);
}

// Wall time goes before processor time here, the reverse of event_handling_info_2. Both are
// doubles, so a swap on one side would still read without an error and merely exchange the values.
void Serialize(out_stream_ifc& stream, const handler_timing_info& value) {
  serialization::Serialize(stream, value.pathLevel);
  serialization::Serialize(stream, value.description);
  serialization::Serialize(stream, value.durationSec);
  serialization::Serialize(stream, value.cpuSec);
}

void Deserialize(in_stream_ifc& stream, handler_timing_info& value) {
  serialization::Deserialize(stream, value.pathLevel);
  serialization::Deserialize(stream, value.description);
  serialization::Deserialize(stream, value.durationSec);
  serialization::Deserialize(stream, value.cpuSec);
}

void Serialize(out_stream_ifc& stream, const event_handling_info_2& value) {
  SerializeAttributes(stream, value.attributes);
  serialization::Serialize(stream, value.handlers);
  serialization::Serialize(stream, value.handlerInfo);
  // Processor time first, as in the struct; the other records write the wall time first.
  serialization::Serialize(stream, value.cpuSec);
  serialization::Serialize(stream, value.durationSec);
}

void Deserialize(in_stream_ifc& stream, event_handling_info_2& value) {
  DeserializeAttributes(stream, value.attributes);
  serialization::Deserialize(stream, value.handlers);
  // An absent optional is only its presence byte, so the times that follow have no fixed offset
  // and can be reached only by reading everything before them.
  serialization::Deserialize(stream, value.handlerInfo);
  serialization::Deserialize(stream, value.cpuSec);
  serialization::Deserialize(stream, value.durationSec);
}

void Serialize(out_stream_ifc& stream, const request_handling_info_3& value) {
  SerializeAttributes(stream, value.attributes);
  // Written as a signed 32-bit number whatever the enum's own width; the finished phase, for
  // example, goes out as 4. The reader takes the same width.
  serialization::Serialize(stream, static_cast<std::int32_t>(value.phase));
  serialization::Serialize(stream, value.activeHandler);
  serialization::Serialize(stream, value.handledBy);
  serialization::Serialize(stream, value.notHandledBy);
  serialization::Serialize(stream, value.durationSec);
  serialization::Serialize(stream, value.cpuSec);
}

void Deserialize(in_stream_ifc& stream, request_handling_info_3& value) {
  DeserializeAttributes(stream, value.attributes);
  // Read through a plain integer because the stream holds a number and not the enum; the cast
  // below does no range check, so code that switches on the phase must expect values without a
  // name.
  std::int32_t phase = 0;
  serialization::Deserialize(stream, phase);
  value.phase = static_cast<request_handling_phase>(phase);  // kept as read, named or not
  serialization::Deserialize(stream, value.activeHandler);
  serialization::Deserialize(stream, value.handledBy);
  serialization::Deserialize(stream, value.notHandledBy);
  serialization::Deserialize(stream, value.durationSec);
  serialization::Deserialize(stream, value.cpuSec);
}

// Unlike a request, a snowball has no phase and no list of handlers that declined, so the two
// layouts part right after the attributes and one cannot be read as the other.
void Serialize(out_stream_ifc& stream, const snowball_handling_info_3& value) {
  SerializeAttributes(stream, value.attributes);
  serialization::Serialize(stream, value.activeHandler);
  serialization::Serialize(stream, value.handledBy);
  serialization::Serialize(stream, value.durationSec);
  serialization::Serialize(stream, value.cpuSec);
}

void Deserialize(in_stream_ifc& stream, snowball_handling_info_3& value) {
  DeserializeAttributes(stream, value.attributes);
  serialization::Deserialize(stream, value.activeHandler);
  // Handlers that ran come as a vector here, with a count in front, where a request has an
  // optional with a presence byte.
  serialization::Deserialize(stream, value.handledBy);
  serialization::Deserialize(stream, value.durationSec);
  serialization::Deserialize(stream, value.cpuSec);
}

}  // namespace qel::event_routing::monitor
