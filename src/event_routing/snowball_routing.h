// Snowballs: synchronous messages that roll through every matching handler in turn, from the
// most specific registration to the most general, all working on one shared output holder and
// one shared error holder, so that the answer grows as it goes.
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

// Every handler of one snowball sees, and may replace, the same output and error holders.
using snowball_handler = std::function<void(const std::string& path, const serialization::const_holder_ptr& input,
                                            serialization::holder_ptr& output, serialization::holder_ptr& error,
                                            const routing_parameters& parameters)>;
using snowball_monitor = SnowballMonitorHandlers::function_type;

class ISnowballRouting : public InterfaceBase {
 public:
  virtual std::uint32_t GetInterfaceVersion() const { return 4; }
  // Runs every matching handler; the holders are passed on as given (a caller may seed them).
  virtual void HandleSnowball(const std::string& path, const serialization::const_holder_ptr& input,
                              serialization::holder_ptr& output, serialization::holder_ptr& error,
                              const routing_parameters& parameters) = 0;
  virtual std::shared_ptr<tasklib::keep_registered> RegisterSnowballHandler(const std::string& path,
                                                                            const snowball_handler& handler,
                                                                            const std::string& description) = 0;
  virtual handler_listing EnumerateHandlers() = 0;
  virtual std::shared_ptr<tasklib::keep_registered> RegisterMonitorHandler(const snowball_monitor& monitor) = 0;
  // Snowballs leave no pending work.
  virtual void Close() = 0;
};

}  // namespace qel::event_routing

// Its identity for the getters is declared in mi/known_modules.h.

namespace qel::event_routing::impl {

class SnowballRouting : public mi::Exportable<ISnowballRouting> {};

struct SnowballRoutingNodeAdditionalData {
  std::string description;
};

using SnowballRoutingNode = RoutingMapNode<snowball_handler, SnowballRoutingNodeAdditionalData>;

class SnowballRoutingImpl final : public SnowballRouting, public std::enable_shared_from_this<SnowballRoutingImpl> {
 public:
  SnowballRoutingImpl();

  void HandleSnowball(const std::string& path, const serialization::const_holder_ptr& input,
                      serialization::holder_ptr& output, serialization::holder_ptr& error,
                      const routing_parameters& parameters) override;
  std::shared_ptr<tasklib::keep_registered> RegisterSnowballHandler(const std::string& path,
                                                                    const snowball_handler& handler,
                                                                    const std::string& description) override;
  handler_listing EnumerateHandlers() override;
  std::shared_ptr<tasklib::keep_registered> RegisterMonitorHandler(const snowball_monitor& monitor) override;
  void Close() override {}

  // Called by the registration cookie only.
  void Unregister(const SnowballRoutingNode::Registration& registration);

 private:
  // With `timed`, each handler's durations go into the record (monitors will see it).
  void Dispatch(const std::string& path, const serialization::const_holder_ptr& input,
                serialization::holder_ptr& output, serialization::holder_ptr& error,
                const routing_parameters& parameters, monitor::snowball_handling_info_3& record, bool timed);

  threading::recursive_shared_mutex routing_lock;
  std::shared_ptr<SnowballRoutingNode> root;
  std::shared_ptr<SnowballMonitorHandlers> monitors;
};

}  // namespace qel::event_routing::impl
