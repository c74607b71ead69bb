// Requests: synchronous questions sent inside the process, answered by at most one handler. The
// router keeps three maps (redirection, ordinary, fallback), asks ordinary handlers by priority
// and then by level (deepest first), refuses two answers at one level, tells monitors how the
// request went and reports a request that nobody answered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "event_routing/event_routing.h"
#include "event_routing/monitor/monitor_handlers.h"
#include "event_routing/routing_map.h"
#include "event_routing/routing_parameters.h"
#include "mi/interfaces.h"
#include "mi/known_modules.h"
#include "root/recursive_shared_mutex.h"
#include "serialization/data.h"
#include "tasklib/cancellation/keep_registered.h"

namespace qel::event_routing {

// True: this handler answered (claims the request) by filling the output and, for a failure it
// reports as data, the error.
using request_handler = std::function<bool(const std::string& path, const serialization::const_holder_ptr& input,
                                           serialization::holder_ptr& output, serialization::holder_ptr& error,
                                           const routing_parameters& parameters)>;
using request_monitor = RequestMonitorHandlers::function_type;

class IRequestRouting : public InterfaceBase {
 public:
  virtual std::uint32_t GetInterfaceVersion() const { return 10; }
  // True when answered and the answer stands; false when nobody answered and the caller passed
  // "supress_not_processed_exception" (or the answer carries error data); otherwise throws.
  virtual bool HandleRequest(const std::string& path, const serialization::const_holder_ptr& input,
                             serialization::holder_ptr& output, serialization::holder_ptr& error,
                             const routing_parameters& parameters) = 0;
  // Higher priorities are asked first.
  virtual std::shared_ptr<tasklib::keep_registered> RegisterRequestHandler(const std::string& path,
                                                                           std::int32_t priority,
                                                                           const request_handler& handler,
                                                                           const std::string& description) = 0;
  virtual std::shared_ptr<tasklib::keep_registered> RegisterRequestFallbackHandler(const std::string& path,
                                                                                   const request_handler& handler,
                                                                                   const std::string& description) = 0;
  // The ordinary handlers only.
  virtual handler_listing EnumerateHandlers() = 0;
  virtual std::shared_ptr<tasklib::keep_registered> RegisterMonitorHandler(const request_monitor& monitor) = 0;
  virtual std::shared_ptr<tasklib::keep_registered> RegisterRequestRedirectionHandler(
      const std::string& path, const request_handler& handler, const std::string& description) = 0;
  // Requests leave no pending work.
  virtual void Close() = 0;
};

class IModule;

}  // namespace qel::event_routing

namespace qel::event_routing::impl {

class RequestRouting : public mi::Exportable<IRequestRouting> {};

struct RequestRoutingNodeAdditionalData {
  std::int32_t priority = 0;  // fallback and redirection registrations: 0, never consulted
  std::string description;
};

using RequestRoutingNode = RoutingMapNode<request_handler, RequestRoutingNodeAdditionalData>;

class RequestRoutingImpl final : public RequestRouting, public std::enable_shared_from_this<RequestRoutingImpl> {
 public:
  // `module` (not owned) gives the default channel on which registrations are announced.
  explicit RequestRoutingImpl(IModule* module);
  RequestRoutingImpl(const RequestRoutingImpl&) = delete;
  RequestRoutingImpl& operator=(const RequestRoutingImpl&) = delete;

  bool HandleRequest(const std::string& path, const serialization::const_holder_ptr& input,
                     serialization::holder_ptr& output, serialization::holder_ptr& error,
                     const routing_parameters& parameters) override;
  std::shared_ptr<tasklib::keep_registered> RegisterRequestHandler(const std::string& path, std::int32_t priority,
                                                                   const request_handler& handler,
                                                                   const std::string& description) override;
  std::shared_ptr<tasklib::keep_registered> RegisterRequestFallbackHandler(const std::string& path,
                                                                           const request_handler& handler,
                                                                           const std::string& description) override;
  handler_listing EnumerateHandlers() override;
  std::shared_ptr<tasklib::keep_registered> RegisterMonitorHandler(const request_monitor& monitor) override;
  std::shared_ptr<tasklib::keep_registered> RegisterRequestRedirectionHandler(const std::string& path,
                                                                              const request_handler& handler,
                                                                              const std::string& description) override;
  void Close() override {}

  // Called by the registration cookie only.
  void Unregister(const RequestRoutingNode::Registration& registration);

 private:
  class dispatch;

  IModule* const module;
  threading::recursive_shared_mutex routing_lock;
  std::shared_ptr<RequestRoutingNode> root;
  std::shared_ptr<RequestRoutingNode> fallback_root;
  std::shared_ptr<RequestRoutingNode> redirection_root;
  std::shared_ptr<RequestMonitorHandlers> monitors;
};

}  // namespace qel::event_routing::impl
