/*
 * Lets another process take over request paths of this one: a tool asks over RPC for a path, and
 * requests for that path are then sent back to it through the endpoint its own request came in on.
 * RequestRedirectionData serves the redirect and clear requests and installs a
 * GenericRequestSender for a redirected path. Two maps under one lock hold the state, the
 * registration of a path and the paths of a tool, and they must change together. A redirection
 * ends when it is replaced, cleared or its tool disconnects; in each case the registration is let
 * go after the lock is released.
 */
#include "event_routing/rpc/redirection.h"

#include <algorithm>
#include <mutex>

#include "event_routing/client.h"
#include "event_routing/json_holders.h"
#include "event_routing/routing_errors.h"
#include "event_routing/rpc/bindings.h"
#include "event_routing/rpc/endpoint.h"
#include "event_routing/rpc/endpoint_descr.h"
#include "event_routing/rpc/module_state.h"
#include "event_routing/rpc/monitoring.h"
#include "event_routing/rpc/request_input.h"
#include "serialization/holders.h"
#include "serialization/register_type.h"

namespace qel::event_routing::rpc {
namespace {

constexpr const char* kRedirectionDescription = "event_routing_rpc::RequestRedirection";

// "json" data replaced by the typed data its envelope describes; anything else stays.
void typed_from_json(serialization::holder_ptr& value) {
  if (!serialization::GetJsonValue(value)) return;
  serialization::holder_ptr typed;
  // A conversion that fails or yields nothing keeps the JSON, so the caller still gets the data in
  // the form it arrived.
  if (DataFromJsonHolder(value, typed, true) && typed) value = typed;
}

template <typename Answer>
Answer* make_answer(serialization::holder_ptr& holder, const std::string& path, const routing_parameters& parameters) {
  // Null means that the type is not registered; the constructor below registers both answer types
  // before the handlers that build them.
  Answer* answer = serialization::make_data<Answer>(holder);
  if (answer == nullptr)
    throw data_type_not_registered("Request", path, parameters, serialization::type_name<Answer>());
  return answer;
}

}  // namespace

// Forwards the request as prefix + path: with prefix "tool." and path "open" the target is asked
// for "tool.open". The parameters come by value, so the flag added here does not reach the
// caller's copy.
bool GenericRequestSender::operator()(const std::string& path, const serialization::const_holder_ptr& input,
                                      serialization::holder_ptr& output, serialization::holder_ptr& error,
                                      routing_parameters parameters) const {
  // The receiving routing then answers "not handled" instead of throwing.
  parameters[parameter_names::suppress_not_processed_exception] = {1, {}};
  // A missing endpoint is an error and not an unhandled request: false would look as if the target
  // had declined.
  if (!endpoint) throw exceptions::error("qel::event_routing::rpc::GenericRequestSender: rpcEndpoint is NULL.");
  try {
    const bool handled = endpoint->SendRequest(target, 0, prefix + path, input, output, error, parameters);
    // Converted whether or not the request was handled; a holder without JSON passes through
    // unchanged.
    typed_from_json(output);
    typed_from_json(error);
    return handled;
  } catch (const request_was_not_processed&) {
    // Counts as "not handled", like a false from SendRequest; other exceptions go on to the
    // caller.
    return false;
  }
}

namespace impl {

// The types go in before the handler that uses them, because a request may arrive as soon as its
// handler is registered and make_answer throws for an unregistered type. The handlers hold a bare
// this, so they must not outlive the object.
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

// Sends the path back to the process that asked: the receiver in the parameters selects the local
// endpoint, the sender becomes the target. False, with nothing changed, if either has no name or
// the endpoint is not found.
bool RequestRedirectionData::RegisterRedirection(const std::string& path, const std::string& prefix,
                                                 const routing_parameters& parameters) {
  const endpoint_descr receiver = ReceiverDescrOf(parameters);
  if (receiver.name.empty()) return false;
  std::shared_ptr<IRpcEndpoint> endpoint = module_->FindEndpoint(receiver);
  if (!endpoint) return false;
  const endpoint_descr tool = SenderDescrOf(parameters);
  if (tool.name.empty()) return false;
  std::shared_ptr<tasklib::keep_registered> cookie =
      GetModule()->GetRequestRouting()->RegisterRequestRedirectionHandler(
          path, GenericRequestSender{prefix, std::move(endpoint), tool},
          "qel::event_routing::rpc::impl::RequestRedirectionData::RegisterRedirection");
  // Must be built the same way as the name in the disconnect event, which is looked up in
  // paths_by_tool_ as it comes; hence session 0, as in SendRequest above.
  const std::wstring key = ConnectionNameForSession(tool, 0);
  std::shared_ptr<tasklib::keep_registered> earlier;
  {
    std::lock_guard guard(lock_);
    // Taking and inserting under one lock keeps a path in the list of one tool at most. If A held
    // "p" and B now asks for it, "p" leaves A's list, so a later disconnect of A does not end B's
    // redirection.
    earlier = TakeRedirection(path);
    redirections_[path] = std::move(cookie);
    paths_by_tool_[key].push_back(path);
  }
  // Until here the earlier handler and the new one were both registered.
  earlier.reset();
  return true;
}

// The caller must hold lock_. The registration is handed back instead of dropped here, so that the
// caller can release it after unlocking; null if the path was not redirected.
std::shared_ptr<tasklib::keep_registered> RequestRedirectionData::TakeRedirection(const std::string& path) {
  std::shared_ptr<tasklib::keep_registered> cookie;
  if (const auto found = redirections_.find(path); found != redirections_.end()) {
    cookie = std::move(found->second);
    redirections_.erase(found);
  }
  // A list left empty stays until its tool disconnects.
  for (auto& [tool, paths] : paths_by_tool_) std::erase(paths, path);
  return cookie;
}

bool RequestRedirectionData::OnRedirectRequest(const std::string& path, const serialization::const_holder_ptr& input,
                                               serialization::holder_ptr& output, serialization::holder_ptr&,
                                               const routing_parameters& parameters) {
  redirect_request_input value;
  // Input that cannot be read leaves the request unhandled. A refused redirection is different: it
  // is handled, and its answer carries false.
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
  // Made before anything is taken out, so a throw here leaves the redirection in place.
  make_answer<clear_redirection_answer>(holder, path, parameters);
  std::shared_ptr<tasklib::keep_registered> cookie;
  {
    std::lock_guard guard(lock_);
    // Clearing a path that is not redirected gives a null cookie and still counts as handled.
    cookie = TakeRedirection(std::get<0>(value));
  }
  cookie.reset();
  output = holder;
  return true;
}

// Drops what the tool still holds. The cookies are collected under the lock and released after it,
// so no unregistering runs while lock_ is held.
void RequestRedirectionData::OnEndpointDisconnected(const std::wstring& tool) {
  std::vector<std::shared_ptr<tasklib::keep_registered>> cookies;
  {
    std::lock_guard guard(lock_);
    if (const auto found = paths_by_tool_.find(tool); found != paths_by_tool_.end()) {
      for (const std::string& path : found->second) {
        const auto redirected = redirections_.find(path);
        if (redirected == redirections_.end()) continue;
        cookies.push_back(std::move(redirected->second));
        redirections_.erase(redirected);
      }
      paths_by_tool_.erase(found);
    }
  }
  cookies.clear();
  // Reported once the handlers are released, and also for a tool that had no redirections.
  ObserveDisconnectHandled("redirection", tool);
}

std::vector<std::string> RequestRedirectionData::PathsOfTool(const std::wstring& tool) {
  std::lock_guard guard(lock_);
  const auto found = paths_by_tool_.find(tool);
  return found != paths_by_tool_.end() ? found->second : std::vector<std::string>{};
}

bool RequestRedirectionData::IsRedirected(const std::string& path) {
  std::lock_guard guard(lock_);
  return redirections_.count(path) != 0;
}

}  // namespace impl
}  // namespace qel::event_routing::rpc
