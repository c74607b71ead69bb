// The event-routing module: the one object per process that owns the default event channel,
// the named channels, the request router and the snowball router, converts routing parameters
// to and from bytes, numbers monitored messages and answers the two requests that list every
// registered handler. Code reaches it through the accessor in client.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "event_routing/event_routing.h"
#include "event_routing/request_routing.h"
#include "event_routing/routing_parameters.h"
#include "event_routing/snowball_routing.h"
#include "event_routing/window/window_handling.h"
#include "mi/interfaces.h"
#include "mi/known_modules.h"
#include "platform/winuser.h"
#include "tasklib/atomic_shared_ptr.h"
#include "tasklib/cancellation/registrations.h"

namespace qel::event_routing {

class IModule : public ModuleInterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<IModule>) const { return 16; }
  // Reserved; they do nothing.
  virtual void Reserved1() {}
  virtual void Reserved2() {}
  virtual std::shared_ptr<IEventRouting> GetEventRouting() = 0;
  // The channel of that name (compared byte for byte), made on first use; never removed.
  virtual std::shared_ptr<IEventRouting> GetNamedEventRouting(const std::string& name) = 0;
  virtual std::shared_ptr<IRequestRouting> GetRequestRouting() = 0;
  virtual std::shared_ptr<ISnowballRouting> GetSnowballRouting() = 0;
  virtual std::shared_ptr<IInWndProcHandling> CreateInWndProcHandling(platform::HWND window) = 0;
  virtual std::vector<std::uint8_t> RoutingParametersToBytes(const routing_parameters& parameters) = 0;
  // qel::exceptions::error "Invalid binary event routing data" for bytes cut short.
  virtual routing_parameters RoutingParametersFromBytes(const std::uint8_t* data, std::size_t size) = 0;
  // The text, a fixed marker and the module's next counter value.
  virtual std::string MakeUniqueName(const std::string& text) = 0;
  virtual std::uint32_t NextEventMessageId() = 0;
  virtual std::uint32_t NextRequestMessageId() = 0;
  virtual std::uint32_t NextSnowballMessageId() = 0;
};

}  // namespace qel::event_routing

namespace qel::event_routing::impl {

class ThisModule final : public mi::Module<IModule>, public std::enable_shared_from_this<ThisModule> {
 public:
  using named_channels = std::vector<std::pair<std::string, std::shared_ptr<EventRouting>>>;

  ThisModule();
  ThisModule(const ThisModule&) = delete;
  ThisModule& operator=(const ThisModule&) = delete;
  // Unregisters its own handlers and closes the default channel; failures are logged.
  ~ThisModule() override;

  std::shared_ptr<IEventRouting> GetEventRouting() override;
  std::shared_ptr<IEventRouting> GetNamedEventRouting(const std::string& name) override;
  // The channel of that name when one has been made; null otherwise (none is made).
  std::shared_ptr<IEventRouting> FindNamedEventRouting(const std::string& name);
  std::shared_ptr<IRequestRouting> GetRequestRouting() override;
  std::shared_ptr<ISnowballRouting> GetSnowballRouting() override;
  std::shared_ptr<IInWndProcHandling> CreateInWndProcHandling(platform::HWND window) override;
  std::vector<std::uint8_t> RoutingParametersToBytes(const routing_parameters& parameters) override;
  routing_parameters RoutingParametersFromBytes(const std::uint8_t* data, std::size_t size) override;
  std::string MakeUniqueName(const std::string& text) override;
  std::uint32_t NextEventMessageId() override;
  std::uint32_t NextRequestMessageId() override;
  std::uint32_t NextSnowballMessageId() override;

 private:
  void RegisterOwnHandlers();

  std::shared_ptr<EventRoutingImpl> event_routing;
  tasklib::atomic_shared_ptr<named_channels> named_event_routing;
  std::shared_ptr<RequestRoutingImpl> request_routing;
  std::shared_ptr<SnowballRoutingImpl> snowball_routing;
  std::atomic<std::uint32_t> counter{0};
  tasklib::registrations registrations;
};

}  // namespace qel::event_routing::impl

namespace qel::event_routing::detail {
// The marker between the text and the number of a unique name.
inline constexpr const char* unique_name_marker = "ADD3D808-347A-4DF5-B2E8-C234DA07DCEC-";
// Registers the diagnostic requests' data types with the serialization modules, once per process.
void RegisterEnumerationTypes();
}  // namespace qel::event_routing::detail
