/*
 * Redirects requests of this process to a tool in another one: a redirect request installs a
 * routing handler for a path, and that handler sends each request on to the tool through the
 * endpoint the redirect came in on. The redirections by path, the paths by tool and the number
 * held by each peer describe the same entries, so Install and TakeRedirection change them together
 * under one lock. An entry goes when it is replaced, cleared or its tool or peer disconnects.
 * Cookies taken out are released after the lock is let go, because releasing one unregisters a
 * handler in the routing.
 */
#include "event_routing/rpc/tools/redirection.h"

#include <algorithm>
#include <mutex>

#include "event_routing/client.h"
#include "event_routing/remote/json_holders.h"
#include "event_routing/routing_errors.h"
#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/endpoint/endpoint_descr.h"
#include "event_routing/rpc/endpoint/handshake.h"
#include "event_routing/rpc/module_state.h"
#include "event_routing/rpc/serving/request_input.h"
#include "event_routing/rpc/tools/monitoring.h"
#include "event_routing/rpc/wire/bindings.h"
#include "log/log_client.h"
#include "root/text.h"
#include "serialization/holders.h"
#include "serialization/register_type.h"

#define QEL_SITE QEL_LOG_SITE("event_r_rpc", "5D2B9E47")

namespace qel::event_routing::rpc {
namespace {

constexpr const char* kRedirectionDescription = "event_routing_rpc::RequestRedirection";

// "json" data replaced by the typed data its envelope describes; anything else stays.
void typed_from_json(serialization::holder_ptr& value) {
  if (!serialization::GetJsonValue(value)) return;
  serialization::holder_ptr typed;
  // Both conditions are needed: a failed conversion or an empty result leaves the JSON in place,
  // so the caller still gets the answer as it came.
  if (DataFromJsonHolder(value, typed, true) && typed) value = typed;
}

// The holder owns the answer and the returned pointer is valid only as long as the holder keeps
// it. A missing type registration becomes an exception that names the path.
template <typename Answer>
Answer* make_answer(serialization::holder_ptr& holder, const std::string& path, const routing_parameters& parameters) {
  Answer* answer = serialization::make_data<Answer>(holder);
  if (answer == nullptr)
    throw data_type_not_registered("Request", path, parameters, serialization::type_name<Answer>());
  return answer;
}

}  // namespace

// Runs for each request on a redirected path. With the prefix "t." a request "a.b" reaches the
// tool as "t.a.b". A request the tool does not process counts as not handled here; other
// exceptions go on to the requester.
bool GenericRequestSender::operator()(const std::string& path, const serialization::const_holder_ptr& input,
                                      serialization::holder_ptr& output, serialization::holder_ptr& error,
                                      routing_parameters parameters) const {
  // The receiving routing then answers "not handled" instead of throwing.
  parameters[parameter_names::suppress_not_processed_exception] = {1, {}};
  if (!endpoint) throw exceptions::error("qel::event_routing::rpc::GenericRequestSender: rpcEndpoint is NULL.");
  try {
    const bool handled = endpoint->SendRequest(target, 0, prefix + path, input, output, error, parameters);
    // A tool may answer in JSON while the requester here expects typed data, so output and error
    // are converted where they can be.
    typed_from_json(output);
    typed_from_json(error);
    return handled;
  } catch (const request_was_not_processed&) {
    return false;
  }
}

namespace impl {

// The types of each request and answer are registered before its handler, since a request may
// arrive as soon as the handler is there. The handlers keep this object's address, so it must
// outlive their registrations.
RequestRedirectionData::RequestRedirectionData(Module* module) : module_(module) {
  serialization::register_type_for_run<redirect_request_input>();
  serialization::register_type_for_run<redirect_answer>();
  registrations_.add(RegisterRequestHandler(kRedirectRequestPath, 0,
                                            RequestHandler(this, &RequestRedirectionData::OnRedirectRequest),
                                            kRedirectionDescription));
  serialization::register_type_for_run<clear_redirection_input>();
  serialization::register_type_for_run<clear_redirection_answer>();
  registrations_.add(RegisterRequestHandler(kClearRequestRedirectionPath, 0,
                                            RequestHandler(this, &RequestRedirectionData::OnClearRequest),
                                            kRedirectionDescription));
  registrations_.add(
      RegisterEventHandler(GetModule()->GetEventRouting(), nullptr, "event_routing.rpc.endpoint.disconnected", nullptr,
                           WStringEventHandler([this](const std::wstring& tool) { OnEndpointDisconnected(tool); }),
                           kRedirectionDescription));
}

// False means refused: the receiver is no endpoint here, the sender has no name, or the peer's
// share is used up. It travels back as the value of the answer, not as an error.
bool RequestRedirectionData::RegisterRedirection(const std::string& path, const std::string& prefix,
                                                 const routing_parameters& parameters) {
  const endpoint_descr receiver = ReceiverDescrOf(parameters);
  if (receiver.name.empty()) return false;
  std::shared_ptr<IRpcEndpoint> endpoint = module_->FindEndpoint(receiver);
  if (!endpoint) return false;
  const endpoint_descr tool = SenderDescrOf(parameters);
  if (tool.name.empty()) return false;
  // The tool's name comes from the request's parameters, which the sender fills in. The limit is
  // therefore counted by the peer of the connection being served.
  const std::wstring peer = ServingPeer();
  std::shared_ptr<tasklib::keep_registered> earlier;
  if (!Install(path, GenericRequestSender{prefix, std::move(endpoint), tool}, ConnectionNameForSession(tool, 0), peer,
               earlier)) {
    log::Stream(log::level::warning, QEL_SITE)
        << "qel::event_routing::rpc::impl::RequestRedirectionData::RegisterRedirection: the peer "
        << root::to_narrow(peer) << " already holds " << kMaxRedirectionsPerPeer << " redirections; the redirect of "
        << path << " is refused.";
    return false;
  }
  // Until here the earlier handler and the new one were both registered.
  earlier.reset();
  return true;
}

// Checks the share, registers the new handler and swaps the entries in one locked step. The
// replaced cookie goes out through earlier, so the caller can release it without the lock.
bool RequestRedirectionData::Install(const std::string& path, GenericRequestSender sender, const std::wstring& tool,
                                     const std::wstring& peer, std::shared_ptr<tasklib::keep_registered>& earlier) {
  std::lock_guard guard(lock_);
  const auto held = redirections_.find(path);
  // A peer that replaces its own redirect ends up with as many as before, so it may do so with a
  // full share. Taking over another peer's path adds one and needs room.
  const bool replaces_its_own = held != redirections_.end() && held->second.peer == peer;
  if (!peer.empty() && !replaces_its_own && !held_.has_room(peer)) return false;
  // Registered under the lock, so that two redirects of one peer cannot pass its share together
  // (the routing takes only its own lock and calls nothing back).
  std::shared_ptr<tasklib::keep_registered> cookie =
      GetModule()->GetRequestRouting()->RegisterRequestRedirectionHandler(
          path, std::move(sender), "qel::event_routing::rpc::impl::RequestRedirectionData::RegisterRedirection");
  // Has to come before the new entry is counted and stored. It lowers the previous peer's count
  // and strikes the path from the previous tool's list; otherwise that tool's disconnect would
  // remove the new redirect.
  earlier = TakeRedirection(path);
  if (!peer.empty()) held_.add(peer);
  redirections_[path] = {std::move(cookie), peer};
  paths_by_tool_[tool].push_back(path);
  return true;
}

// Takes no lock itself: the caller must hold lock_. Null means the path was not redirected, and
// the tables are then unchanged.
std::shared_ptr<tasklib::keep_registered> RequestRedirectionData::TakeRedirection(const std::string& path) {
  const auto found = redirections_.find(path);
  if (found == redirections_.end()) return nullptr;
  std::shared_ptr<tasklib::keep_registered> cookie = std::move(found->second.cookie);
  // An empty peer was not counted on installing, so it is not subtracted here either.
  if (!found->second.peer.empty()) held_.remove(found->second.peer);
  redirections_.erase(found);
  // A list left empty goes: the tools' names are the senders' to write, so lists kept for names
  // that never disconnect would grow with every name a peer invents.
  for (auto tool = paths_by_tool_.begin(); tool != paths_by_tool_.end();) {
    std::erase(tool->second, path);
    tool = tool->second.empty() ? paths_by_tool_.erase(tool) : std::next(tool);
  }
  return cookie;
}

// Input that cannot be read leaves the request unhandled. A redirect that is refused is still a
// handled request, with false as the answer's first value.
bool RequestRedirectionData::OnRedirectRequest(const std::string& path, const serialization::const_holder_ptr& input,
                                               serialization::holder_ptr& output, serialization::holder_ptr&,
                                               const routing_parameters& parameters) {
  redirect_request_input value;
  if (!ReadRequestInput(input, value)) return false;
  serialization::holder_ptr holder;
  redirect_answer* answer = make_answer<redirect_answer>(holder, path, parameters);
  answer->first = RegisterRedirection(std::get<0>(value), std::get<1>(value), parameters);
  output = holder;
  return true;
}

bool RequestRedirectionData::OnClearRequest(const std::string& path, const serialization::const_holder_ptr& input,
                                            serialization::holder_ptr& output, serialization::holder_ptr&,
                                            const routing_parameters& parameters) {
  clear_redirection_input value;
  if (!ReadRequestInput(input, value)) return false;
  serialization::holder_ptr holder;
  // Made before anything is removed: if the answer's type is not registered, this throws and the
  // redirection stays as it was.
  make_answer<clear_redirection_answer>(holder, path, parameters);
  // Declared outside the locked block, so the handler is still registered when the lock is
  // released and goes away only after that.
  std::shared_ptr<tasklib::keep_registered> cookie;
  {
    std::lock_guard guard(lock_);
    cookie = TakeRedirection(std::get<0>(value));
  }
  cookie.reset();
  output = holder;
  return true;
}

void RequestRedirectionData::OnEndpointDisconnected(const std::wstring& tool) {
  std::vector<std::shared_ptr<tasklib::keep_registered>> cookies;
  {
    std::lock_guard guard(lock_);
    std::vector<std::string> paths;
    // A copy, because TakeRedirection strikes paths from this very list and erases it once it is
    // empty.
    if (const auto found = paths_by_tool_.find(tool); found != paths_by_tool_.end()) paths = found->second;
    // Those the peer of the connection made, whatever tool they name.
    for (const auto& [path, entry] : redirections_)
      if (entry.peer == tool) paths.push_back(path);
    // A path can be listed twice, once by its tool and once by its peer. The second
    // TakeRedirection then returns null and is skipped.
    for (const std::string& path : paths)
      if (std::shared_ptr<tasklib::keep_registered> cookie = TakeRedirection(path))
        cookies.push_back(std::move(cookie));
    held_.forget(tool);
  }
  cookies.clear();
  // Reported last, so whoever waits for this notice finds the entries gone and the handlers
  // released.
  ObserveDisconnectHandled("redirection", tool);
}

// Returns a copy made under the lock, which stays valid when the list changes afterwards; an
// unknown tool gives an empty list.
std::vector<std::string> RequestRedirectionData::PathsOfTool(const std::wstring& tool) {
  std::lock_guard guard(lock_);
  const auto found = paths_by_tool_.find(tool);
  return found != paths_by_tool_.end() ? found->second : std::vector<std::string>{};
}

bool RequestRedirectionData::IsRedirected(const std::string& path) {
  std::lock_guard guard(lock_);
  return redirections_.count(path) != 0;
}

std::size_t RequestRedirectionData::RedirectionsOf(const std::wstring& peer) {
  std::lock_guard guard(lock_);
  return held_.held_by(peer);
}

}  // namespace impl
}  // namespace qel::event_routing::rpc
