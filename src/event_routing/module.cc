/*
 * Creates the default event channel and the two routers, publishes named channels in a list that
 * is replaced rather than changed, and passes byte conversion and message numbering on to free
 * functions. Construction registers the data types of the handler listings before the two request
 * handlers that answer with them. Those handlers capture a plain this, so the module keeps their
 * registrations and drops them first when it is destroyed.
 */
#include "event_routing/module.h"

#include <exception>

#include "event_routing/client.h"
#include "event_routing/enumerate_handlers.h"
#include "event_routing/monitor/message_counters.h"
#include "log/log_client.h"
#include "root/exceptions.h"
#include "serialization/register_type.h"

namespace qel::event_routing {

namespace detail {
void RegisterEnumerationTypes() {
  serialization::register_type_for_run<enumerate_handlers::request_input>();
  serialization::register_type_for_run<enumerate_handlers::enumeration>();
  serialization::register_type_for_run<enumerate_handlers::enumeration_2>();
}
}  // namespace detail

namespace impl {

namespace {

constexpr const char* own_handler_description = "event_routing_enumerate_handlers_handler";

// Serves both list versions. A channelId, where the type has one, is left at its default and
// filled in by the caller for named channels.
template <typename List>
List listed(enumerate_handlers::handler_type type, const handler_listing& handlers) {
  List list;
  list.type = type;
  for (const auto& [path, description] : handlers) list.handlers.push_back({path, description});
  return list;
}

}  // namespace

// The request router receives this while the module is still being built, when shared_from_this
// would throw bad_weak_ptr.
ThisModule::ThisModule()
    : event_routing(EventRoutingImpl::Create()),
      request_routing(std::make_shared<RequestRoutingImpl>(this)),
      snowball_routing(std::make_shared<SnowballRoutingImpl>()) {
  event_routing::detail::RegisterEnumerationTypes();
  RegisterOwnHandlers();
}

void ThisModule::RegisterOwnHandlers() {
  using namespace enumerate_handlers;
  // Registered as a fallback, so a regular handler for the same path is asked first.
  registrations.add(request_routing->RegisterRequestFallbackHandler(
      "event_routing.enumerate_handlers",
      CustomRequestHandler<request_input, enumeration>([this](const request_input&, enumeration& out) {
        // A kind without handlers still gets its empty list. Named channels are left out of this
        // answer.
        out.first = {listed<handler_list>(handler_type::event, event_routing->EnumerateHandlers()),
                     listed<handler_list>(handler_type::request, request_routing->EnumerateHandlers()),
                     listed<handler_list>(handler_type::snowball, snowball_routing->EnumerateHandlers())};
      }),
      own_handler_description));
  registrations.add(request_routing->RegisterRequestFallbackHandler(
      "event_routing.enumerate_handlers2",
      CustomRequestHandler<request_input, enumeration_2>([this](const request_input&, enumeration_2& out) {
        // One snapshot serves the whole answer: a channel published meanwhile is not listed and
        // cannot disturb the loop. The pointer is null until the first named channel is made.
        const std::shared_ptr<named_channels> channels = named_event_routing.lock();
        out.first.clear();
        out.first.push_back(listed<handler_list_2>(handler_type::event, event_routing->EnumerateHandlers()));
        if (channels) {
          for (const auto& [name, channel] : *channels) {
            out.first.push_back(listed<handler_list_2>(handler_type::event, channel->EnumerateHandlers()));
            out.first.back().channelId = name;
          }
        }
        out.first.push_back(listed<handler_list_2>(handler_type::request, request_routing->EnumerateHandlers()));
        out.first.push_back(listed<handler_list_2>(handler_type::snowball, snowball_routing->EnumerateHandlers()));
      }),
      own_handler_description));
}

ThisModule::~ThisModule() {
  // An exception leaving a destructor would end the process, so it is logged here instead.
  try {
    registrations.clear();
    event_routing->Close();
    registrations.clear();
  } catch (const exceptions::fatal& e) {
    log::LogException(log::level::fatal, QEL_LOG_SITE("event_rout", "D41C0E01"), e,
                      "qel::event_routing::impl::ThisModule::~ThisModule");
  } catch (const std::exception& e) {
    log::LogException(log::level::error, QEL_LOG_SITE("event_rout", "D41C0E02"), e,
                      "qel::event_routing::impl::ThisModule::~ThisModule");
  }
}

std::shared_ptr<IEventRouting> ThisModule::GetEventRouting() { return event_routing; }

// Copy on write with optimistic retry: exactly one channel per name is published, and the lock
// of the list pointer is held only to copy or swap it.
std::shared_ptr<IEventRouting> ThisModule::GetNamedEventRouting(const std::string& name) {
  std::shared_ptr<named_channels> snapshot = named_event_routing.lock();
  std::shared_ptr<EventRouting> fresh;
  for (;;) {
    if (snapshot) {
      for (const auto& [entry_name, channel] : *snapshot) {
        if (entry_name == name) return channel;
      }
    }
    // Made at most once per call and kept for later rounds. It is discarded if another thread has
    // published the name first.
    if (!fresh) fresh = EventRoutingImpl::Create();
    // The new entry goes into a copy because other threads may be walking the published vector
    // without a lock.
    auto replacement = snapshot ? std::make_shared<named_channels>(*snapshot) : std::make_shared<named_channels>();
    replacement->emplace_back(name, fresh);
    // The loop relies on a failed exchange leaving the current list in snapshot, as nothing else
    // here reloads it. If two threads race for "a", the loser comes round again, finds the
    // winner's entry and returns that channel.
    if (named_event_routing.compare_and_replace(snapshot, replacement)) return fresh;
  }
}

std::shared_ptr<IEventRouting> ThisModule::FindNamedEventRouting(const std::string& name) {
  const std::shared_ptr<named_channels> snapshot = named_event_routing.lock();
  if (!snapshot) return nullptr;
  for (const auto& [entry_name, channel] : *snapshot)
    if (entry_name == name) return channel;
  return nullptr;
}

std::shared_ptr<IRequestRouting> ThisModule::GetRequestRouting() { return request_routing; }

std::shared_ptr<ISnowballRouting> ThisModule::GetSnowballRouting() { return snowball_routing; }

std::shared_ptr<IInWndProcHandling> ThisModule::CreateInWndProcHandling(platform::HWND window) {
  // The lambda holds the channel instead of this, so it does not depend on how long the module
  // lives.
  const std::shared_ptr<EventRoutingImpl> channel = event_routing;
  return InWndProcHandlingManager::Global()->GetOrCreate(window, [channel] { return channel->CreateTaskQueue(); });
}

std::vector<std::uint8_t> ThisModule::RoutingParametersToBytes(const routing_parameters& parameters) {
  return event_routing::detail::RoutingParametersToBytes(parameters);
}

routing_parameters ThisModule::RoutingParametersFromBytes(const std::uint8_t* data, std::size_t size) {
  return event_routing::detail::RoutingParametersFromBytes(data, size);
}

std::string ThisModule::MakeUniqueName(const std::string& text) {
  // fetch_add returns the old value, hence the + 1: the first name ends in 1. Relaxed order is
  // enough because the numbers only have to differ, which they do until the 32-bit counter wraps.
  const std::uint32_t number = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return text + event_routing::detail::unique_name_marker + std::to_string(number);
}

std::uint32_t ThisModule::NextEventMessageId() { return event_routing::detail::NextEventMessageId(); }

std::uint32_t ThisModule::NextRequestMessageId() { return event_routing::detail::NextRequestMessageId(); }

std::uint32_t ThisModule::NextSnowballMessageId() { return event_routing::detail::NextSnowballMessageId(); }

}  // namespace impl
}  // namespace qel::event_routing
