// The helper program's commands of a peer with many endpoint names, and the serving side's
// counts of what a peer holds there: the resend targets and connection records it made.
#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/endpoint/handshake.h"
#include "event_routing/rpc/testdata/rpc_peer.h"
#include "event_routing/rpc/wire/bindings.h"
#include "event_routing/rpc/wire/client_calls.h"
#include "root/text.h"

namespace rpc_peer {
namespace {

namespace rpc = event_routing::rpc;
namespace impl = event_routing::rpc::impl;

// The endpoints made by "names", by name; only the command thread uses them.
std::map<std::string, std::shared_ptr<impl::RpcEndpoint>> named_endpoints;

std::string name_of(const std::string& prefix, int n) { return prefix + std::to_string(n); }

// names <count> <prefix>: the endpoints <prefix>0 .. <prefix><count - 1>, trusting everybody.
void names(std::istringstream& words) {
  int count = 0;
  std::string prefix;
  words >> count >> prefix;
  for (int n = 0; n < count; ++n) {
    const std::string name = name_of(prefix, n);
    if (named_endpoints.count(name) != 0) continue;
    named_endpoints[name] = std::dynamic_pointer_cast<impl::RpcEndpoint>(
        rpc::GetRpcModule()->CreateEndpoint(named(name), 0, 0, 0, [](std::uint32_t) { return true; }, {}));
  }
  say("ok");
}

// names-ask <count> <prefix> <asks> <mask prefix> <peer> <names per connection>: under each of
// those names in turn, a Connect of interface A to the peer (the names share connections, so many
// can be had), then asks over its context for the masks <mask prefix>0 .. <mask prefix><asks - 1>
// to be resent to that name; "asked <succeeded> <failed>" (the asks of a refused name fail).
void names_ask(std::istringstream& words) {
  int count = 0, asks = 0, per_connection = 1;
  std::string prefix, mask, peer;
  words >> count >> prefix >> asks >> mask >> peer >> per_connection;
  const rpc::full_endpoint_descr target = impl::FullDescrFromConnectionName(root::to_wide(peer));
  impl::binding_handle binding;
  int succeeded = 0;
  for (int n = 0; n < count; ++n) {
    if (n % std::max(per_connection, 1) == 0) binding = impl::binding_handle(impl::CreateBindingHandle(target));
    const std::wstring name = root::to_wide(name_of(prefix, n));
    void* context = impl::Connect(impl::context_interface::a, binding.get(), name, 1);
    if (context == nullptr) continue;
    for (int i = 0; i < asks; ++i)
      if (impl::AskForResending(context, name_of(mask, i), name, 0) == 0) ++succeeded;
  }
  say("asked " + std::to_string(succeeded) + " " + std::to_string(count * asks - succeeded));
}

// connect-names <peer> <count> <prefix>: Connects of interface A under each of those names, all
// over one connection; "connected <contexts> <refused>".
void connect_names(std::istringstream& words) {
  int count = 0;
  std::string peer, prefix;
  words >> peer >> count >> prefix;
  const impl::binding_handle binding(impl::CreateBindingHandle(impl::FullDescrFromConnectionName(root::to_wide(peer))));
  int contexts = 0;
  for (int n = 0; n < count; ++n) {
    if (impl::Connect(impl::context_interface::a, binding.get(), root::to_wide(name_of(prefix, n)), 1) != nullptr)
      ++contexts;
  }
  say("connected " + std::to_string(contexts) + " " + std::to_string(count - contexts));
}

// target-count <mask prefix> <count>: the event targets of those masks at the current endpoint.
void target_count(std::istringstream& words) {
  std::string mask;
  int count = 0;
  words >> mask >> count;
  auto* endpoint = dynamic_cast<impl::RpcEndpoint*>(current.get());
  if (endpoint == nullptr) return say("no endpoint");
  std::size_t targets = 0;
  for (int i = 0; i < count; ++i)
    targets += endpoint->ResendEntryState(rpc::notification_type::event, name_of(mask, i)).first;
  say("targets " + std::to_string(targets));
}

// records <pid>: the connection records of that process's clients at the current endpoint.
void records(std::istringstream& words) {
  std::uint32_t pid = 0;
  words >> pid;
  auto* endpoint = dynamic_cast<impl::RpcEndpoint*>(current.get());
  if (endpoint == nullptr) return say("no endpoint");
  say("records " + std::to_string(endpoint->GetServerSecureContextManager()->RecordsOf(pid)));
}

}  // namespace

bool run_bounds(const std::string& command, std::istringstream& words) {
  if (command == "names") {
    names(words);
  } else if (command == "names-ask") {
    names_ask(words);
  } else if (command == "connect-names") {
    connect_names(words);
  } else if (command == "target-count") {
    target_count(words);
  } else if (command == "records") {
    records(words);
  } else {
    return false;
  }
  return true;
}

}  // namespace rpc_peer
