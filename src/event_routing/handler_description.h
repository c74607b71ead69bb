// The description every handler registration passes through.
#pragma once

#include <string>

namespace qel::event_routing {

// A non-empty description unchanged; an empty one becomes "Module: " and the file name of the
// binary that holds the registering code (in this program, the executable).
std::string DefaultHandlerDescription(const std::string& description);

}  // namespace qel::event_routing
