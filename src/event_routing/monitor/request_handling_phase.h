// The phases of a request's dispatch as monitors see them, with their JSON names.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>

namespace qel::event_routing::monitor {

// Values travel as 32 bits; a value outside the named ones is kept as it is.
enum class request_handling_phase : std::int32_t {
  before_handling = 0,       // "beforeHandling": a new record
  local_handlers = 1,        // "localHandlers"
  all_handlers = 2,          // "allHandlers"
  fallback_handlers = 3,     // "fallbackHandlers"
  finished = 4,              // "finished"
  redirection_handlers = 5,  // "redirectionHandlers"
  rpc = 6,                   // "rpc": set by the RPC bridge on the requests it sends
};

// Value to name and name to value, built once from the pairs in value order; a repeated value or
// name is qel::exceptions::fatal. A lifetime singleton of longevity 10.
class request_handling_phase_ConversionMaps {
 public:
  request_handling_phase_ConversionMaps();
  static const request_handling_phase_ConversionMaps& instance();

  const std::map<std::int32_t, std::string>& value_to_name() const { return value_to_name_; }
  const std::map<std::string, std::int32_t>& name_to_value() const { return name_to_value_; }

 private:
  void add(std::int32_t value, const std::string& name);

  std::map<std::int32_t, std::string> value_to_name_;
  std::map<std::string, std::int32_t> name_to_value_;
};

// {"value": n} and "name" when the value has one.
Json::Value ToJson(const request_handling_phase& phase);
// A number (any 32-bit value), a name, or an object with "value" (preferred) or "name". Errors
// are qel::exceptions::error with the texts of the enumeration readers; null is the caller's
// business.
void FromJson(const Json::Value& json, request_handling_phase& phase);

}  // namespace qel::event_routing::monitor
