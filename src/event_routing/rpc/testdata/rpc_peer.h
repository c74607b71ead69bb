// What the helper program's command files share: the output lines, the current endpoint, the
// registrations it keeps, and the helpers that read and make the commands' data.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "event_routing/routing_parameters.h"
#include "event_routing/rpc_module_slot.h"
#include "serialization/data.h"
#include "tasklib/cancellation/keep_registered.h"

namespace rpc_peer {

using namespace qel;

// One line on stdout, whole.
void say(const std::string& line);
// "error <code> <message>".
std::string failure_text(const std::exception& failure);

// The endpoint the commands use, and the registrations kept until the program ends.
extern std::shared_ptr<event_routing::rpc::IRpcEndpoint> current;
extern std::vector<std::shared_ptr<tasklib::keep_registered>> watches;

void count_call(const std::string& path);
// The data's text (wide, narrow or int32 data), "-" otherwise.
std::string text_of(const serialization::const_holder_ptr& data);
// "event <tag> <path> <type> <text> <parameters>".
void report(const std::string& tag, const std::string& path, const serialization::const_holder_ptr& data,
            const event_routing::routing_parameters& parameters);
serialization::holder_ptr wide_data(const std::string& text);
event_routing::rpc::endpoint_descr named(const std::string& name);

// Runs one command line's command (rpc_peer.cc).
void run(const std::string& command, std::istringstream& words);
// Lets go of what the commands of a peer with many names keep (before the program ends).
void release_bounds();

// The tools' commands (rpc_peer_tools.cc): redirection and monitoring; false for another command.
bool run_tools(const std::string& command, std::istringstream& words);
// The commands below the endpoint (rpc_peer_wire.cc): contexts of one interface, the fake server
// and the wire tap; false for another command.
bool run_wire(const std::string& command, std::istringstream& words);
// The commands of a peer with many names and the counts of what peers hold at the current
// endpoint (rpc_peer_bounds.cc); false for another command.
bool run_bounds(const std::string& command, std::istringstream& words);

}  // namespace rpc_peer
