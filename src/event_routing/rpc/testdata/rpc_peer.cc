// The second process of the RPC bridge's tests: a product process with the bridge, driven by one
// command per line on stdin, each answered by one line on stdout. Events it watches are reported
// as lines beginning with "event " whenever they arrive. Its RPC folder and root come from the
// environment (QEL_RPC_DIR, QEL_ROOT) that the test gives it.
//
// Commands: pid | module | init <name> <flags> <trust level> | endpoint <name> [<object uuid>] |
// ping <name> | hold <name> | trust all|none|empty|throw|gate|pid <pid> | open | connect <connection name> |
// connect-a <connection name> | connect-as <connection name> <claimed connection name> (interface A's Connect
// under another name) | drop <connection name> | confirm <connection name> <cookie>... |
// connected <connection name> | inbound <connection name> | json-peer <connection name> | watch <channel>|default
// <path> | initialized | close | handlers | adhoc <path> <characters> (an ad-hoc event of that much text, to every
// endpoint the mapper lists) | quit.
// Traffic: watch-all <path> (events with their data type, text and every routing parameter) |
// answer <path> echo|decline|gate|throw|reply <text> | snowball <path> <text> | calls <path> |
// accept-events <mask> | accept-requests <mask> | clear-resending | allow-events <mask> |
// send-event <target> <path> <text> [sync] | send-request <target> <path> <text> | broadcast <path> <text> |
// request <path> <text> | ask all|events|requests <mask> <peer> | ask-many <count> <mask prefix> <peer> (asks
// for the masks prefix0, prefix1, ...; "asked <succeeded> <failed>") | translation <target> <claimed name> (the
// custom-to-JSON request naming another sender) | resend-to all|events|requests|snowballs <mask>
// <target> | targets event|request|snowball <mask> | die-on <path> | gate-on <path> (an event handler that
// waits for "open") | shut (closes the gate again).
// Tools (rpc_peer_tools.cc): redirect <target> <path> <prefix> | clear-redirect <target> <path> |
// redirect-many <count> <target> <path prefix> <prefix> <claimed tool>|- ("redirected <n> refused <m>") |
// monitor start|stop event|request|snowball <target> <mask> <monitor path> [<channel>] |
// monitor-many <count> event|request <target> <mask> <monitor path> <channel prefix>|- <claimed monitor>|-
// (starts; "monitoring <started> refused <refused>") |
// watch-records <path> (records as JSON) | send-snowball <path> <text> | throw-on <path>.
// Below the endpoint (rpc_peer_wire.cc): connect-raw <connection name> (contexts of A, C and E under the
// endpoint's name) | disconnect-raw a|c|e | call-raw a|c|e <path> <text> ("status <result> <output text>") |
// fake <name> (interfaces whose Connect answers without the call-back) | tap <name> (interfaces that complete the
// handshake and report each Event, Request and Snowball as "event wire <kind> <path> <parameters in hex>") |
// tap-stall <name> (the tap, whose Disconnects are never answered) |
// stall <name> <target> <connections> <calls> connect|back|connect-to|back-to [renew] (an endpoint that never
// answers, and pipelined Connects naming it or asks to be connected back to it, or to one another process
// serves, with "renew" sent again when the target lets go of them at its limit; "stalling <started>") | stalled
// ("stalled <accepted> <ended> <answered>") | hollow-names <count> <prefix> (sockets at those names that close what
// they accept). Many names (rpc_peer_bounds.cc): names <count> <prefix> | names-ask <count> <prefix> <asks> <mask
// prefix> <peer> <names per connection> (Connects under the names, each followed by its asks; "asked <succeeded>
// <failed>") | connect-names <peer> <count> <prefix> (over one connection;
// "connected <contexts> <refused>") | target-count <mask prefix> <count> | records <pid>.
// Many processes (rpc_peer_bounds.cc): fork <count> <command>[; <command>...] (children that each run the
// commands, "{n}" replaced by their number, and stay; the sum of their last answers) | unfork.
#include "event_routing/rpc/testdata/rpc_peer.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "event_routing/client.h"
#include "event_routing/enumerate_handlers.h"
#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/resending/resend_result.h"
#include "event_routing/rpc/wire/bindings.h"
#include "event_routing/rpc/wire/client_calls.h"
#include "event_routing/rpc_module_slot.h"
#include "platform/processthreadsapi.h"
#include "platform/rpcdce.h"
#include "root/text.h"
#include "serialization/data_types.h"
#include "serialization/holders.h"

namespace rpc_peer {

using event_routing::rpc::endpoint_descr;

std::mutex output_lock;

void say(const std::string& line) {
  std::lock_guard guard(output_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// ---- the trust predicate's answers ----

enum class trust_mode { all, none, throwing, gate, one_pid };
std::atomic<trust_mode> mode{trust_mode::all};
std::atomic<std::uint32_t> trusted_pid{0};
std::atomic<bool> empty_predicate{false};
std::mutex gate_lock;
std::condition_variable gate_changed;
bool gate_open = false;

bool trusted(std::uint32_t pid) {
  switch (mode.load()) {
    case trust_mode::all:
      return true;
    case trust_mode::none:
      return false;
    case trust_mode::throwing:
      throw std::runtime_error("the predicate fails");
    case trust_mode::one_pid:
      return pid == trusted_pid.load();
    case trust_mode::gate: {
      say("asked " + std::to_string(pid));
      std::unique_lock guard(gate_lock);
      gate_changed.wait(guard, [] { return gate_open; });
      return true;
    }
  }
  return false;
}

event_routing::rpc::trust_predicate predicate() {
  if (empty_predicate.load()) return {};
  return &trusted;
}

// ---- state ----

std::shared_ptr<event_routing::rpc::IRpcEndpoint> current;
std::vector<std::shared_ptr<event_routing::rpc::IRpcEndpoint>> made;
std::vector<std::shared_ptr<tasklib::keep_registered>> watches;
std::vector<void*> raw_contexts;

event_routing::rpc::impl::RpcEndpoint* endpoint_impl() {
  return dynamic_cast<event_routing::rpc::impl::RpcEndpoint*>(current.get());
}

std::string failure_text(const std::exception& failure) {
  if (const auto* framework = dynamic_cast<const exceptions::detail::base*>(&failure))
    return "error " + std::to_string(framework->code()) + " " + failure.what();
  return std::string("error -1 ") + failure.what();
}

platform::GUID uuid_of(const std::string& text) {
  platform::GUID uuid{};
  std::wstring wide = root::to_wide(text);
  platform::UuidFromStringW(wide.data(), &uuid);
  return uuid;
}

// ---- commands ----

void watch(const std::string& channel, const std::string& path) {
  const auto module = event_routing::GetModule();
  const auto routing = channel == "default" ? module->GetEventRouting() : module->GetNamedEventRouting(channel);
  watches.push_back(event_routing::RegisterEventHandler(
      routing, nullptr, path,
      [](const std::string& seen, const serialization::const_holder_ptr& data,
         const event_routing::routing_parameters& parameters) {
        std::wstring buffer;
        const std::wstring* text = serialization::wstring_value_cast(data, buffer);
        const auto trust = parameters.find("endpoint_trust_level");
        say("event " + seen + " " + (text ? root::to_narrow(*text) : std::string("-")) + " " +
            (trust != parameters.end() ? std::to_string(trust->second.number) : std::string("-")));
        return false;
      },
      nullptr, "rpc peer"));
  say("ok");
}

// ---- traffic ----

std::mutex calls_lock;
std::map<std::string, int> calls;

void count_call(const std::string& path) {
  std::lock_guard guard(calls_lock);
  ++calls[path];
}

std::string text_of(const serialization::const_holder_ptr& data) {
  std::wstring buffer;
  if (const std::wstring* text = serialization::wstring_value_cast(data, buffer)) return root::to_narrow(*text);
  if (const int* number = serialization::data_cast<int>(data)) return std::to_string(*number);
  return "-";
}

std::string type_of(const serialization::const_holder_ptr& data) {
  if (!data || data->GetData() == nullptr) return "-";
  std::string type = data->GetData()->GetTypeName();
  for (char& c : type)
    if (c == ' ') c = '_';
  return type;
}

// name=number/text;... (text without blanks in the tests).
std::string parameters_text(const event_routing::routing_parameters& parameters) {
  std::string line;
  for (const auto& [name, value] : parameters)
    line += name + "=" + std::to_string(value.number) + "/" + value.text + ";";
  return line.empty() ? "-" : line;
}

void report(const std::string& tag, const std::string& path, const serialization::const_holder_ptr& data,
            const event_routing::routing_parameters& parameters) {
  say("event " + tag + " " + path + " " + type_of(data) + " " + text_of(data) + " " + parameters_text(parameters));
}

serialization::holder_ptr wide_data(const std::string& text) {
  return serialization::MakeWStringData(root::to_wide(text));
}

void wait_for_gate() {
  std::unique_lock guard(gate_lock);
  gate_changed.wait(guard, [] { return gate_open; });
}

void watch_all(const std::string& path) {
  watches.push_back(event_routing::RegisterEventHandler(
      event_routing::GetModule()->GetEventRouting(), nullptr, path,
      [](const std::string& seen, const serialization::const_holder_ptr& data,
         const event_routing::routing_parameters& parameters) {
        count_call(seen);
        report("seen", seen, data, parameters);
        return false;
      },
      nullptr, "rpc peer"));
  say("ok");
}

void answer(const std::string& path, const std::string& mode, const std::string& text) {
  watches.push_back(event_routing::RegisterRequestHandler(
      path, 0,
      [mode, text](const std::string& seen, const serialization::const_holder_ptr& input,
                   serialization::holder_ptr& output, serialization::holder_ptr&,
                   const event_routing::routing_parameters& parameters) {
        count_call(seen);
        report("request", seen, input, parameters);
        if (mode == "decline") return false;
        if (mode == "throw") throw exceptions::error(5, "x");
        if (mode == "gate") {
          say("asked " + seen);
          wait_for_gate();
          output = wide_data(std::string(4096, 'l'));
          return true;
        }
        if (mode == "echo") {
          output = std::const_pointer_cast<serialization::IDataHolder>(input);
          return true;
        }
        output = wide_data(text);
        return true;
      },
      "rpc peer"));
  say("ok");
}

void snowball(const std::string& path, const std::string& text) {
  watches.push_back(event_routing::RegisterSnowballHandler(
      path,
      [text](const std::string& seen, const serialization::const_holder_ptr& input, serialization::holder_ptr& output,
             serialization::holder_ptr&, const event_routing::routing_parameters& parameters) {
        count_call(seen);
        report("snowball", seen, input, parameters);
        const std::string before = text_of(output) == "-" ? std::string() : text_of(output);
        output = wide_data(before + text);
      },
      "rpc peer"));
  say("ok");
}

endpoint_descr named(const std::string& name) {
  return endpoint_descr{root::to_wide(name), event_routing::rpc::plain, {}};
}

std::string answer_text(bool handled, const serialization::holder_ptr& output) {
  return std::string(handled ? "handled " : "unhandled ") + text_of(output);
}

void run_traffic(const std::string& command, std::istringstream& words) {
  namespace rpc = event_routing::rpc;
  std::string path, text, name, kind;
  if (command == "watch-all") {
    words >> path;
    return watch_all(path);
  }
  if (command == "answer") {
    words >> path >> kind >> text;
    return answer(path, kind, text);
  }
  if (command == "snowball") {
    words >> path >> text;
    return snowball(path, text);
  }
  if (command == "calls") {
    words >> path;
    std::lock_guard guard(calls_lock);
    return say("calls " + std::to_string(calls[path]));
  }
  if (command == "accept-events" || command == "accept-requests" || command == "allow-events") {
    words >> path;
    if (command == "accept-events") current->AddAcceptedEventMask(path);
    if (command == "accept-requests") current->AddAcceptedRequestOrSnoowballMask(path);
    if (command == "allow-events") current->AddAllowedEventResendingMask(path);
    return say("ok");
  }
  if (command == "clear-resending") {
    current->ClearAllowedResendingMasks();
    return say("ok");
  }
  if (command == "send-event") {
    std::string sync;
    words >> name >> path >> text >> sync;
    event_routing::routing_parameters parameters;
    if (sync == "sync") parameters["synchronous"] = {-1, ""};
    current->BroadcastEvent(named(name), 0, path, wide_data(text), parameters);
    return say("ok");
  }
  if (command == "send-request") {
    words >> name >> path >> text;
    serialization::holder_ptr output, error;
    const bool handled = current->SendRequest(named(name), 0, path, wide_data(text), output, error, {});
    return say(answer_text(handled, output));
  }
  if (command == "broadcast") {
    words >> path >> text;
    event_routing::BroadcastEvent(path, wide_data(text), {}, nullptr);
    return say("ok");
  }
  if (command == "request") {
    words >> path >> text;
    serialization::holder_ptr output, error;
    const bool handled = event_routing::detail::SendRequest(path, wide_data(text), output, error,
                                                            {{"supress_not_processed_exception", {1, ""}}});
    return say(answer_text(handled, output));
  }
  if (command == "ask") {
    words >> kind >> path >> name;
    if (kind == "all") return say("status " + std::to_string(current->AskToResendToMe(path, named(name), 0)));
    if (kind == "events") current->AskToResendEventsToMe(path, named(name), 0);
    if (kind == "requests") current->AskToResendRequestsAndSnowballsToMe(path, named(name), 0);
    return say("ok");
  }
  if (command == "ask-many") {
    int count = 0;
    words >> count >> path >> name;
    int succeeded = 0;
    for (int i = 0; i < count; ++i)
      if (current->AskToResendToMe(path + std::to_string(i), named(name), 0) == 0) ++succeeded;
    return say("asked " + std::to_string(succeeded) + " " + std::to_string(count - succeeded));
  }
  if (command == "translation") {
    words >> name >> text;
    serialization::holder_ptr output, error;
    try {
      current->SendRequest(named(name), 0, "event_routing.request_custom_to_json_translation", nullptr, output, error,
                           {{"rpc_sender_endpoint_full_name", {0, text}}});
    } catch (const event_routing::request_was_not_processed&) {
      // It is recorded, never handled.
    }
    return say("ok");
  }
  if (command == "resend-to") {
    words >> kind >> path >> name;
    const rpc::sessions_function sessions = [](rpc::notification_type, const std::string&,
                                               const event_routing::routing_parameters&) {
      return std::vector<std::uint32_t>{0};
    };
    if (kind == "all") current->ResendTo(path, named(name), sessions);
    if (kind == "events") current->ResendEventsTo(path, named(name), sessions);
    if (kind == "requests") current->ResendRequestsTo(path, named(name), sessions);
    if (kind == "snowballs") current->ResendSnowwballsTo(path, named(name), sessions);
    return say("ok");
  }
  if (command == "targets") {
    words >> kind >> path;
    const auto type = kind == "event"     ? rpc::notification_type::event
                      : kind == "request" ? rpc::notification_type::request
                                          : rpc::notification_type::snowball;
    const auto [count, registered] = endpoint_impl()->ResendEntryState(type, path);
    return say("targets " + std::to_string(count) + (registered ? " registered" : " unregistered"));
  }
  if (command == "shut") {
    std::lock_guard guard(gate_lock);
    gate_open = false;
    return say("ok");
  }
  if (command == "gate-on") {
    words >> path;
    watches.push_back(event_routing::RegisterEventHandler(
        event_routing::GetModule()->GetEventRouting(), nullptr, path,
        [](const std::string& seen, const serialization::const_holder_ptr&, const event_routing::routing_parameters&) {
          say("asked " + seen);
          wait_for_gate();
          return false;
        },
        nullptr, "rpc peer"));
    return say("ok");
  }
  if (command == "die-on") {
    words >> path;
    watches.push_back(event_routing::RegisterEventHandler(
        event_routing::GetModule()->GetEventRouting(), nullptr, path,
        [](const std::string&, const serialization::const_holder_ptr&, const event_routing::routing_parameters&) {
          ::_exit(3);
          return false;
        },
        nullptr, "rpc peer"));
    return say("ok");
  }
  if (run_tools(command, words) || run_wire(command, words) || run_bounds(command, words)) return;
  say("unknown " + command);
}

void list_handlers() {
  namespace listing = event_routing::enumerate_handlers;
  const auto lists = event_routing::SendTypedRequest<listing::request_input, listing::enumeration_2>(
      "event_routing.enumerate_handlers2", {}, {});
  std::string line = "handlers";
  for (const listing::handler_list_2& list : lists.first)
    for (const listing::handler_record& record : list.handlers) line += " " + record.path + "|" + record.description;
  say(line);
}

void run(const std::string& command, std::istringstream& words) {
  namespace rpc = event_routing::rpc;
  std::string name;
  if (command == "pid") return say("pid " + std::to_string(platform::GetCurrentProcessId()));
  if (command == "module") {
    rpc::GetRpcModule();
    return say("ok");
  }
  if (command == "init") {
    std::uint32_t flags = 0;
    int level = 0;
    words >> name >> flags >> level;
    rpc::GetRpcModule()->Initialize(endpoint_descr{root::to_wide(name), rpc::plain, {}}, flags, level, predicate(), {});
    current = rpc::GetRpcModule()->GetEndpoint();
    return say("ok");
  }
  if (command == "endpoint") {
    std::string uuid;
    words >> name >> uuid;
    current = rpc::GetRpcModule()->CreateEndpoint(endpoint_descr{root::to_wide(name), rpc::plain, uuid_of(uuid)}, 0, 0,
                                                  0, predicate(), {});
    made.push_back(current);
    return say("ok");
  }
  if (command == "adhoc") {
    std::size_t characters = 0;
    words >> name >> characters;
    rpc::GetRpcModule()->BroadcastAdHocEvent(name, serialization::MakeWStringData(std::wstring(characters, L'a')), {});
    return say("sent");
  }
  if (command == "ping") {
    words >> name;
    return say(rpc::GetRpcModule()->IsEndpointAlive(endpoint_descr{root::to_wide(name), rpc::plain, {}}, 0) ? "alive"
                                                                                                            : "dead");
  }
  if (command == "hold") {
    words >> name;
    std::wstring protseq = L"ncalrpc", endpoint = root::to_wide(name);
    return say("status " +
               std::to_string(platform::RpcServerUseProtseqEpW(protseq.data(), 10, endpoint.data(), nullptr)));
  }
  if (command == "trust") {
    std::string how;
    words >> how;
    empty_predicate = how == "empty";
    if (how == "all" || how == "empty") mode = trust_mode::all;
    if (how == "none") mode = trust_mode::none;
    if (how == "throw") mode = trust_mode::throwing;
    if (how == "gate") mode = trust_mode::gate;
    if (how == "pid") {
      std::uint32_t pid = 0;
      words >> pid;
      trusted_pid = pid;
      mode = trust_mode::one_pid;
    }
    return say("ok");
  }
  if (command == "open") {
    {
      std::lock_guard guard(gate_lock);
      gate_open = true;
    }
    gate_changed.notify_all();
    return say("ok");
  }
  if (command == "connect") {
    words >> name;
    return say(endpoint_impl()->GetSecureContext(rpc::impl::FullDescrFromConnectionName(root::to_wide(name))) ? "ok"
                                                                                                              : "null");
  }
  if (command == "connect-a") {
    words >> name;
    const rpc::impl::binding_handle binding(
        rpc::impl::CreateBindingHandle(rpc::impl::FullDescrFromConnectionName(root::to_wide(name))));
    void* context = rpc::impl::Connect(rpc::impl::context_interface::a, binding.get(),
                                       endpoint_impl()->GetFullDescr().connection_name, 1);
    if (context != nullptr) raw_contexts.push_back(context);
    return say(context != nullptr ? "ok" : "null");
  }
  if (command == "connect-as") {
    std::string claimed;
    words >> name >> claimed;
    const rpc::impl::binding_handle binding(
        rpc::impl::CreateBindingHandle(rpc::impl::FullDescrFromConnectionName(root::to_wide(name))));
    void* context = rpc::impl::Connect(rpc::impl::context_interface::a, binding.get(), root::to_wide(claimed), 1);
    if (context != nullptr) raw_contexts.push_back(context);
    return say(context != nullptr ? "ok" : "null");
  }
  if (command == "drop") {
    words >> name;
    endpoint_impl()->OnPeerDisconnected(rpc::impl::FullDescrFromConnectionName(root::to_wide(name)));
    return say("ok");
  }
  if (command == "confirm") {
    words >> name;
    const rpc::impl::binding_handle binding(
        rpc::impl::CreateBindingHandle(rpc::impl::FullDescrFromConnectionName(root::to_wide(name))));
    std::string outcome = "ok";
    for (std::int32_t cookie = 0; words >> cookie;)
      if (!rpc::impl::ConfirmSecureContext(binding.get(), cookie)) outcome = "failed";
    return say(outcome);
  }
  if (command == "connected") {
    words >> name;
    return say(current->IsConnectedTo(root::to_wide(name)) ? "yes" : "no");
  }
  if (command == "inbound") {
    words >> name;
    const std::wstring binding = rpc::impl::FullDescrFromConnectionName(root::to_wide(name)).binding;
    return say("uses " + std::to_string(endpoint_impl()->GetServerSecureContextManager()->UseCountOf(binding)));
  }
  if (command == "json-peer") {
    words >> name;
    return say(endpoint_impl()->PeerWantsCustomAsJson(root::to_wide(name)) ? "yes" : "no");
  }
  if (command == "watch") {
    std::string channel, path;
    words >> channel >> path;
    return watch(channel, path);
  }
  if (command == "initialized") {
    current->BroadcastEndPointInitializedEvent();
    return say("ok");
  }
  if (command == "close") {
    rpc::GetRpcModule()->Close();
    return say("ok");
  }
  if (command == "handlers") return list_handlers();
  run_traffic(command, words);
}

}  // namespace rpc_peer

int main() {
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "quit") break;
    try {
      rpc_peer::run(command, words);
    } catch (const std::exception& failure) {
      rpc_peer::say(rpc_peer::failure_text(failure));
    }
  }
  rpc_peer::watches.clear();
  rpc_peer::made.clear();
  rpc_peer::release_bounds();
  rpc_peer::current.reset();
  return 0;
}
