/*
 * Replaces an empty handler description with one naming the binary, which is found from this
 * function's own address.
 */
#include "event_routing/handler_description.h"

#include "mi/version_check.h"

namespace qel::event_routing {

std::string DefaultHandlerDescription(const std::string& description) {
  if (!description.empty()) return description;
  return "Module: " + mi::detail::module_file_name_of(reinterpret_cast<const void*>(&DefaultHandlerDescription));
}

}  // namespace qel::event_routing
