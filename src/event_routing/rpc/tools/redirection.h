// Request redirection: a tool connected to an endpoint of this process asks
// ("debug.event_routing.redirect_request") that every request routed here on a path go to the
// tool instead, under a prefix; the tool's answers come back as a local handler's would. The
// redirection ends with "debug.event_routing.clear_request_redirection" or with the tool's
// disconnection. Only a request that came over RPC names a tool, so nothing inside the process
// can redirect. A redirection counts against the peer whose connection the redirect came over,
// which may hold kMaxRedirectionsPerPeer at a time, and also ends when that connection ends.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "event_routing/rpc/endpoint/peer_shares.h"
#include "event_routing/rpc_module_slot.h"
#include "root/critical_section.h"
#include "tasklib/cancellation/keep_registered.h"
#include "tasklib/cancellation/registrations.h"

namespace qel::event_routing::rpc {

inline constexpr const char* kRedirectRequestPath = "debug.event_routing.redirect_request";
inline constexpr const char* kClearRequestRedirectionPath = "debug.event_routing.clear_request_redirection";

// Redirections one peer connection may hold at a time; replacing one it holds takes no more.
inline constexpr std::size_t kMaxRedirectionsPerPeer = 256;

// The redirect request's input: request path, prefix. Its answer: whether it was registered.
using redirect_request_input = std::tuple<std::string, std::string>;
using redirect_answer = std::pair<bool, std::tuple<decltype(std::ignore), decltype(std::ignore)>>;
// The clear request's input: the request path. Its answer holds nothing.
using clear_redirection_input = std::tuple<std::string>;
using clear_redirection_answer = std::tuple<decltype(std::ignore)>;

// The handler of a redirected request: sends it through the endpoint to the tool, its path
// behind the prefix. True when the tool handled it; a remote exception or a time-out passes on.
struct GenericRequestSender {
  std::string prefix;
  std::shared_ptr<IRpcEndpoint> endpoint;
  endpoint_descr target;

  bool operator()(const std::string& path, const serialization::const_holder_ptr& input,
                  serialization::holder_ptr& output, serialization::holder_ptr& error,
                  routing_parameters parameters) const;
};

namespace impl {

class Module;

class RequestRedirectionData {
 public:
  // Registers the types, then the redirect request, the clear request and the disconnection.
  explicit RequestRedirectionData(Module* module);
  RequestRedirectionData(const RequestRedirectionData&) = delete;
  RequestRedirectionData& operator=(const RequestRedirectionData&) = delete;

  // Redirects `path` to the tool that sent the request whose parameters these are, through the
  // endpoint that received it; replaces an earlier redirection of the path. False when the
  // parameters name no receiving endpoint of this process or no tool, and when the peer whose
  // call this thread serves holds its share of redirections and the path is not one of them.
  bool RegisterRedirection(const std::string& path, const std::string& prefix, const routing_parameters& parameters);

  // The paths redirected for the tool of that connection name, in order of registration.
  std::vector<std::string> PathsOfTool(const std::wstring& tool);
  bool IsRedirected(const std::string& path);
  // The redirections the peer of that connection holds.
  std::size_t RedirectionsOf(const std::wstring& peer);

 private:
  bool OnRedirectRequest(const std::string& path, const serialization::const_holder_ptr& input,
                         serialization::holder_ptr& output, serialization::holder_ptr& error,
                         const routing_parameters& parameters);
  bool OnClearRequest(const std::string& path, const serialization::const_holder_ptr& input,
                      serialization::holder_ptr& output, serialization::holder_ptr& error,
                      const routing_parameters& parameters);
  // Under the lock: the sender registered for `path` and recorded for the tool (its connection
  // name) and the peer whose call this is, unless that peer holds its share and `path` is not one
  // of them (false). The earlier redirection of the path is taken out into `earlier`.
  bool Install(const std::string& path, GenericRequestSender sender, const std::wstring& tool, const std::wstring& peer,
               std::shared_ptr<tasklib::keep_registered>& earlier);
  // The tool's redirections and those its peer connection made end.
  void OnEndpointDisconnected(const std::wstring& tool);
  // Under the lock: the path's redirection taken out of the maps and the share of its peer; its
  // cookie (empty when there was none) for the caller to release after the lock.
  std::shared_ptr<tasklib::keep_registered> TakeRedirection(const std::string& path);

  struct redirection {
    std::shared_ptr<tasklib::keep_registered> cookie;
    std::wstring peer;  // whose connection the redirect came over; empty for one routed here
  };

  Module* const module_;
  // Released after the maps (members go in reverse), so the redirections go before the object's
  // own handlers.
  tasklib::registrations registrations_;
  threading::critical_section lock_;  // guards the three members below
  std::map<std::string, redirection> redirections_;
  // The paths redirected to each tool, in order of registration; a list that empties goes.
  std::map<std::wstring, std::vector<std::string>> paths_by_tool_;
  peer_shares<std::wstring> held_{kMaxRedirectionsPerPeer};
};

}  // namespace impl
}  // namespace qel::event_routing::rpc
