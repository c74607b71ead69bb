// Private to the platform layer: the warnings of local RPC. The layer sits below the product's
// log, so they go out as lines on the debugger output (debugapi.h: QEL_DEBUG_OUTPUT, tests
// capture it), each beginning "qel rpc warning: ".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qel::platform::rpc {

// A QEL_RPC_* setting whose value is not valid: reported once for each name and value, with
// the default used instead.
void warn_invalid_setting(std::string_view name, std::string_view value, std::string_view default_used);

// Reports `text` unless a report of the same `kind` went out less than `interval` ago: true
// when it went out.
bool warn_at_most_every(std::string_view kind, std::chrono::steady_clock::duration interval, std::string_view text);

}  // namespace qel::platform::rpc
