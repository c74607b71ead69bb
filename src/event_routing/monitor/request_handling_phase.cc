/*
 * Supplies the phase names to the serialization library and leaves both JSON directions to its
 * enumeration support.
 */
#include "event_routing/monitor/request_handling_phase.h"

#include "serialization/json_forms.h"

namespace qel::event_routing::monitor {

// The argument is unnamed because only its type matters, to select this overload.
serialization::enum_json_names<request_handling_phase> serialization_enum_names(request_handling_phase) {
  using enum request_handling_phase;
  return {"qel::event_routing::monitor::request_handling_phase",
          {{before_handling, "beforeHandling"},
           {local_handlers, "localHandlers"},
           {all_handlers, "allHandlers"},
           {fallback_handlers, "fallbackHandlers"},
           {finished, "finished"},
           {redirection_handlers, "redirectionHandlers"},
           {rpc, "rpc"}}};
}

// The call must stay qualified: a plain ToJson(phase) would pick this function again and recurse
// without end.
Json::Value ToJson(const request_handling_phase& phase) { return serialization::ToJson(phase); }

void FromJson(const Json::Value& json, request_handling_phase& phase) { serialization::FromJson(json, phase); }

}  // namespace qel::event_routing::monitor
