/*
 * Gives the serialization layer the type text of handler_type and the JSON name of each of its
 * four values.
 */
#include "event_routing/enumerate_handlers.h"

namespace qel::event_routing::enumerate_handlers {

serialization::enum_json_names<handler_type> serialization_enum_names(handler_type) {
  using enum handler_type;
  return {"qel::event_routing::enumerate_handlers::handler_type",
          {{undefined, "undefined"}, {event, "event"}, {request, "request"}, {snowball, "snowball"}}};
}

}  // namespace qel::event_routing::enumerate_handlers
