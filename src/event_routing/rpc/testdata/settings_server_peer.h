// The settings server program's commands as a peer of a serving process: an honest client's
// calls and an attacker's connections (settings_server_peer.cc lists them).
#pragma once

#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "event_routing/rpc_module_slot.h"

namespace settings_server_peer {

// The reply to `command` (its words after it in `words`), or nothing when it is not one of these.
std::optional<std::string> run(const std::string& command, std::istringstream& words,
                               const std::shared_ptr<qel::event_routing::rpc::IRpcEndpoint>& endpoint);

}  // namespace settings_server_peer
