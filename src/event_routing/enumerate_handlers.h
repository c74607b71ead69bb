// The answers of the module's two diagnostic requests, "event_routing.enumerate_handlers" and
// "event_routing.enumerate_handlers2": every registered handler, list by list, with the forms in
// which they travel. Their type texts are part of the format.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "serialization/json_enum_maps.h"
#include "serialization/json_forms.h"

namespace qel::event_routing::enumerate_handlers {

// Travels as 32 bits; a value outside the named ones is kept as it is.
enum class handler_type : std::int32_t { undefined = 0, event = 1, request = 2, snowball = 3 };

serialization::enum_json_names<handler_type> serialization_enum_names(handler_type);

struct handler_record {
  template <typename Self>
  static auto serialization_members(Self& self) {
    return std::tie(self.path, self.description);
  }
  template <typename Self>
  static auto json_members(Self& self) {
    return std::make_tuple(serialization::json_member("path", self.path),
                           serialization::json_member("description", self.description));
  }
  bool operator==(const handler_record&) const = default;

  std::string path;
  std::string description;
};

struct handler_list {
  static constexpr const char* serialization_type_text = "struct qel::event_routing::enumerate_handlers::handler_list";
  template <typename Self>
  static auto serialization_members(Self& self) {
    return std::tie(self.type, self.handlers);
  }
  template <typename Self>
  static auto json_members(Self& self) {
    return std::make_tuple(serialization::json_member("type", self.type),
                           serialization::json_member("handlers", self.handlers));
  }
  bool operator==(const handler_list&) const = default;

  handler_type type = handler_type::undefined;
  std::vector<handler_record> handlers;
};

// A list of a named event channel carries the channel's name; every other list an empty one.
struct handler_list_2 {
  static constexpr const char* serialization_type_text =
      "struct qel::event_routing::enumerate_handlers::handler_list_2";
  template <typename Self>
  static auto serialization_members(Self& self) {
    return std::tie(self.type, self.handlers, self.channelId);
  }
  template <typename Self>
  static auto json_members(Self& self) {
    return std::make_tuple(serialization::json_member("type", self.type),
                           serialization::json_member("handlers", self.handlers),
                           serialization::json_member("channelId", self.channelId));
  }
  bool operator==(const handler_list_2&) const = default;

  handler_type type = handler_type::undefined;
  std::vector<handler_record> handlers;
  std::string channelId;
};

// The input of both requests, and their outputs.
using request_input = std::tuple<>;
using enumeration = std::pair<std::vector<handler_list>, std::tuple<>>;
using enumeration_2 = std::pair<std::vector<handler_list_2>, std::tuple<>>;

}  // namespace qel::event_routing::enumerate_handlers
