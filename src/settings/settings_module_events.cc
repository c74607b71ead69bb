// The handlers of the settings events: a client's handlers of the change events and of the
// server's readiness, and a serving process's handlers of an endpoint's announcement and of the
// clients' watched paths. A payload of another type is ignored.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "event_routing/client.h"
#include "root/format.h"
#include "settings/settings_event_data.h"
#include "settings/settings_module.h"

namespace qel::settings {
namespace event_handlers {

std::string registered_at(std::uint32_t line) {
  return root::format("{}:{}", std::filesystem::path(__FILE__).filename().string(), line);
}

// Asks the event routing module on each call instead of keeping the channel in a static.
std::shared_ptr<event_routing::IEventRouting> default_channel() {
  return event_routing::GetModule()->GetEventRouting();
}

}  // namespace event_handlers

// Callers pass __LINE__ themselves; taken in here, it would give every handler the same location.
template <typename Payload, typename F>
void SettingsModule::AddChangeHandler(const char* event_name, std::uint32_t line, F function) {
  // Comes before the handler, so the payload type is registered by the time an event can reach it.
  RegisterSettingsEventData<Payload>();
  // The registration is held in change_handlers_. The callers' functions capture this, so the
  // module must outlive the registrations.
  change_handlers_.add(event_routing::RegisterEventHandler(
      event_handlers::default_channel(), nullptr, event_name, nullptr,
      event_routing::CustomEventHandler<Payload>(std::move(function)), event_handlers::registered_at(line)));
}

// The plain event carries only a path and goes to NotifyTextChanged; each typed event goes to
// NotifyValueChanged with a Value built from its payload.
void SettingsModule::RegisterPropertyChangedHandlers() {
  // A filled container means an earlier call did the work; registering again would deliver each
  // change twice.
  if (!change_handlers_.empty()) return;
  change_handlers_.add(event_routing::RegisterEventHandler(
      event_handlers::default_channel(), nullptr, kPropertyChangedEvent, nullptr,
      event_routing::WStringEventHandler([this](const std::wstring& text) { NotifyTextChanged(text); }),
      event_handlers::registered_at(__LINE__)));
  using settings_lite::Value;
  // This payload has a path but no value, so watchers receive a default-constructed Value.
  AddChangeHandler<PropertyChangedNullData>(kPropertyChangedNullEvent, __LINE__, [this](const std::wstring& path) {
    NotifyValueChanged(PropertyPath(path), Value());
  });
  AddChangeHandler<PropertyChangedBoolData>(
      kPropertyChangedBoolEvent, __LINE__,
      [this](const std::wstring& path, bool value) { NotifyValueChanged(PropertyPath(path), Value(value)); });
  AddChangeHandler<PropertyChangedInt32Data>(
      kPropertyChangedInt32Event, __LINE__,
      [this](const std::wstring& path, std::int32_t value) { NotifyValueChanged(PropertyPath(path), Value(value)); });
  // Separate from the 32-bit event, so large numbers arrive without being narrowed.
  AddChangeHandler<PropertyChangedInt64Data>(
      kPropertyChangedInt64Event, __LINE__,
      [this](const std::wstring& path, std::int64_t value) { NotifyValueChanged(PropertyPath(path), Value(value)); });
  AddChangeHandler<PropertyChangedStringData>(kPropertyChangedStringEvent, __LINE__,
                                              [this](const std::wstring& path, const std::wstring& value) {
                                                NotifyValueChanged(PropertyPath(path), Value(value));
                                              });
  AddChangeHandler<PropertyChangedStringVectorData>(
      kPropertyChangedStringVectorEvent, __LINE__,
      [this](const std::wstring& path, const std::vector<std::wstring>& value) {
        // A list goes through a helper function rather than straight into a Value constructor as
        // the scalars do.
        NotifyValueChanged(PropertyPath(path), settings_lite::make_string_list_value(value));
      });
  AddChangeHandler<PropertyChangedBlobData>(kPropertyChangedBlobEvent, __LINE__,
                                            [this](const std::wstring& path, const std::vector<std::byte>& value) {
                                              // The event carries std::byte elements, which are
                                              // converted before the Value is built.
                                              NotifyValueChanged(PropertyPath(path), Value(FromEventBytes(value)));
                                            });
  AddChangeHandler<ServerReadyData>(kServerReadyEvent, __LINE__, [this] { OnServerReady(); });
}

// Repeated calls act differently on the two groups: the endpoint handler is replaced each time,
// the announcement handlers are added once.
void SettingsModule::RegisterServingHandlers() {
  const std::shared_ptr<event_routing::IEventRouting> channel = event_handlers::default_channel();
  // The new registration is made before the old one is let go, so no announcement falls into a gap
  // between them.
  std::shared_ptr<tasklib::keep_registered> earlier =
      std::exchange(endpoint_initialized_,
                    event_routing::RegisterEventHandler(
                        channel, nullptr, kEndpointInitializedEvent, nullptr,
                        event_routing::WStringEventHandler([this](const std::wstring&) { OnEndpointInitialized(); }),
                        event_handlers::registered_at(__LINE__)));
  // Drops the old registration now; otherwise it would stay held until the function returns.
  earlier.reset();
  // Tested only after the swap above, so an early return still leaves a fresh endpoint handler.
  if (!announce_handlers_.empty()) return;
  // Once is enough, as both announcement events below use this payload type.
  RegisterSettingsEventData<AnnouncedPathsData>();
  announce_handlers_.add(event_routing::RegisterEventHandler(
      channel, nullptr, kAnnounceRegisteredNotificationsEvent, nullptr,
      event_routing::CustomEventHandler<AnnouncedPathsData>([this](const std::vector<std::wstring>& texts) {
        // These clients watch for the path text alone.
        for (const std::wstring& text : texts) AddWatchedTextPath(PropertyPath(text));
      }),
      event_handlers::registered_at(__LINE__)));
  announce_handlers_.add(event_routing::RegisterEventHandler(
      channel, nullptr, kAnnounceRegisteredNotifications2Event, nullptr,
      event_routing::CustomEventHandler<AnnouncedPathsData>([this](const std::vector<std::wstring>& texts) {
        // Same payload as above, but these paths are watched for their values, so they are
        // recorded separately.
        for (const std::wstring& text : texts) AddWatchedValuePath(PropertyPath(text));
      }),
      event_handlers::registered_at(__LINE__)));
}

}  // namespace qel::settings
