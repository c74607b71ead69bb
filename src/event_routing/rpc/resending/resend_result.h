// The outcome of one ask to resend, as the asking process announces it: the data type carried by
// "event_routing.rpc.ask_to_resend_to_me.succeeded" and "...failed", its type text (which travels
// with the bytes) and its forms. Binary: the two wide strings (u32 count of UTF-16 units, then the
// units), the mask (u32 byte count, then the bytes), the result (u32); little-endian, no header.
// JSON: {"this_endpoint_connection_str", "other_endpoint_connection_str", "path_mask", "result"},
// every member required.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "serialization/json_forms.h"

namespace qel::event_routing::rpc::event {

struct ask_to_resend_to_me_result {
  static constexpr const char* serialization_type_text =
      "struct qel::event_routing::rpc::event::ask_to_resend_to_me_result";
  template <typename Self>
  static auto serialization_members(Self& self) {
    return std::tie(self.this_endpoint_connection_str, self.other_endpoint_connection_str, self.path_mask, self.result);
  }
  template <typename Self>
  static auto json_members(Self& self) {
    return std::make_tuple(
        serialization::json_member("this_endpoint_connection_str", self.this_endpoint_connection_str),
        serialization::json_member("other_endpoint_connection_str", self.other_endpoint_connection_str),
        serialization::json_member("path_mask", self.path_mask), serialization::json_member("result", self.result));
  }
  bool operator==(const ask_to_resend_to_me_result&) const = default;

  std::wstring this_endpoint_connection_str;   // the asking endpoint
  std::wstring other_endpoint_connection_str;  // the asked peer
  std::string path_mask;                       // as sent
  std::uint32_t result = 0;                    // the status of the ask; 0 on success
};

}  // namespace qel::event_routing::rpc::event

namespace qel::event_routing::rpc::impl {

inline constexpr const char* kAskSucceededPath = "event_routing.rpc.ask_to_resend_to_me.succeeded";
inline constexpr const char* kAskFailedPath = "event_routing.rpc.ask_to_resend_to_me.failed";

// Registers the result type with the binary and the JSON module, once per process.
void RegisterAskResultType();

// Broadcasts the result on the default channel with "target_session" -3 (it stays in this
// process); data_type_not_registered when no data of the type can be made.
void SendResultEvent(const std::string& path, const event::ask_to_resend_to_me_result& result);

}  // namespace qel::event_routing::rpc::impl
