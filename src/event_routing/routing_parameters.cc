/*
 * Converts routing parameters to a readable text and to a compact byte form, and reads the byte
 * form back. The append helpers write fields low byte first, and parameter_reader takes them off
 * in the same order: name, number, text. Writer and reader must change together, since the bytes
 * carry no field tags or version.
 */
#include "event_routing/routing_parameters.h"

#include <cstring>

#include "root/exceptions.h"
#include "root/format.h"

namespace qel::event_routing {
namespace {

void append_u32(std::vector<std::uint8_t>& out, std::size_t value) {
  const auto word = static_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(word >> shift));
}

// The unsigned copy keeps the two's complement bits, so -3 is written as FD followed by seven FF
// bytes.
void append_i64(std::vector<std::uint8_t>& out, std::int64_t value) {
  const auto word = static_cast<std::uint64_t>(value);
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<std::uint8_t>(word >> shift));
}

void append_text(std::vector<std::uint8_t>& out, const std::string& text) {
  append_u32(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// Reads the byte form field by field; nothing is allocated before its bytes are known to be there.
class parameter_reader {
 public:
  // The reader only points into the caller's buffer, which must outlive it.
  parameter_reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool at_end() const { return position_ == size_; }

  std::uint64_t number(std::size_t width) {
    const std::uint8_t* bytes = take(width);
    std::uint64_t value = 0;
    // The byte is widened before shifting; as a plain int it could not be shifted by up to 56
    // bits.
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    return value;
  }

  std::string text() {
    const auto length = static_cast<std::size_t>(number(4));
    const std::uint8_t* bytes = take(length);
    return std::string(reinterpret_cast<const char*>(bytes), length);
  }

 private:
  const std::uint8_t* take(std::size_t count) {
    // Comparing with the remaining size avoids a sum that could wrap. position_ never passes
    // size_, so the subtraction cannot go below zero.
    if (count > size_ - position_) throw exceptions::error("Invalid binary event routing data");
    const std::uint8_t* first = data_ + position_;
    position_ += count;
    return first;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

}  // namespace

bool IsTargetSessionNone(const routing_parameters& parameters) {
  const auto found = parameters.find(parameter_names::target_session);
  // Only the number decides; a text of "-3" with number 0 does not count.
  return found != parameters.end() && found->second.number == target_sessions::none;
}

namespace detail {

std::string RoutingParametersToText(const routing_parameters& parameters) {
  std::string text;
  for (const auto& [name, value] : parameters) {
    if (!text.empty()) text += "; ";
    text += root::format("{}= text: '{}', number: {}", name, value.text, value.number);
  }
  return text;
}

std::vector<std::uint8_t> RoutingParametersToBytes(const routing_parameters& parameters) {
  std::vector<std::uint8_t> bytes;
  for (const auto& [name, value] : parameters) {
    append_text(bytes, name);
    append_i64(bytes, value.number);
    append_text(bytes, value.text);
  }
  return bytes;
}

routing_parameters RoutingParametersFromBytes(const std::uint8_t* data, std::size_t size) {
  routing_parameters parameters;
  parameter_reader reader(data, size);
  // The loop can end only on an entry boundary, so leftover bytes start another entry and throw if
  // it is incomplete.
  while (!reader.at_end()) {
    std::string name = reader.text();
    routing_parameter_value value;
    value.number = static_cast<std::int64_t>(reader.number(8));
    value.text = reader.text();
    parameters[std::move(name)] = std::move(value);
  }
  return parameters;
}

}  // namespace detail

}  // namespace qel::event_routing
