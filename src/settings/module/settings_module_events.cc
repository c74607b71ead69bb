// The handlers of the settings events: a client's handlers of the change events, of the server's
// readiness and of any endpoint's announcement on the bridge's ad-hoc channel, and a serving
// process's handlers of an endpoint's announcement, of the clients' watched paths and of the
// bridge's connection events, which release a peer's paths when it goes. A payload of another
// type is ignored.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "event_routing/client.h"
#include "event_routing/rpc_module_slot.h"
#include "log/log_client.h"
#include "platform/processthreadsapi.h"
#include "platform/securitybaseapi.h"
#include "root/format.h"
#include "root/handles.h"
#include "root/systools.h"
#include "root/text.h"
#include "serialization/holders.h"
#include "settings/messages/settings_event_data.h"
#include "settings/module/settings_module.h"

namespace qel::settings {
namespace event_handlers {

std::string registered_at(std::uint32_t line) {
  return root::format("{}:{}", std::filesystem::path(__FILE__).filename().string(), line);
}

std::shared_ptr<event_routing::IEventRouting> default_channel() {
  return event_routing::GetModule()->GetEventRouting();
}

// The process that sent an event over the bridge: "rpc_sender_process", which the bridge sets
// from the connection the call came on, so a peer cannot choose it; 0 for an event of this
// process.
WatchList::Peer sender_of(const event_routing::routing_parameters& parameters) {
  const auto found = parameters.find(event_routing::parameter_names::rpc_sender_process);
  return found == parameters.end() ? 0 : static_cast<WatchList::Peer>(found->second.number);
}

// The account the peer runs as: the bytes of its user's SID; empty when it cannot be had (such
// peers share one account's share). The peer is connected while its call runs, so the process
// id names it.
WatchList::Account account_of(WatchList::Peer peer) {
  if (peer == 0) return {};
  namespace p = platform;
  const handles::kernel_handle process(p::OpenProcess(p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, peer));
  p::HANDLE token_handle = nullptr;
  if (!process || !p::OpenProcessToken(process.get(), p::TOKEN_QUERY, &token_handle)) return {};
  const handles::kernel_handle token(token_handle);
  return systools::token_account_key(token.get());
}

// The endpoint the peer announced from, by the connection name it gave
// ("rpc_sender_endpoint_full_name"); empty without one or with a name longer than an endpoint's.
std::wstring announcing_endpoint(const event_routing::routing_parameters& parameters) {
  constexpr std::size_t kLongestName = 256;
  const auto found = parameters.find(event_routing::parameter_names::rpc_sender_endpoint_full_name);
  if (found == parameters.end() || found->second.text.size() > kLongestName) return {};
  return root::to_wide(found->second.text);
}

using HandlersLink = std::shared_ptr<settings_accessor::ReportLink<SettingsModule>>;

// Runs in the thread that delivers the event, which for a peer's event is the RPC call's: the
// bridge ends a connection only after its calls, so an announcement is kept before the
// disconnection that releases it is announced. Event routing does not wait for a handler that
// runs so when it is unregistered: `add` runs only while the module's link is open.
template <typename F>
event_routing::event_sync_handler announcement_handler(HandlersLink link, F add) {
  return [link = std::move(link), add = std::move(add)](const std::string&, const serialization::const_holder_ptr& data,
                                                        const event_routing::routing_parameters& parameters) {
    AnnouncedPathsData value{};
    if (!event_routing::detail::typed_value(data, value)) return false;
    const WatchList::Peer peer = sender_of(parameters);
    link->Report([&](SettingsModule&) {
      add(SettingsModule::Announcer{peer, account_of(peer), announcing_endpoint(parameters)}, std::get<0>(value));
    });
    return false;
  };
}

// The bridge's connection events, handled in its thread as they come, as above.
template <typename F>
event_routing::event_sync_handler connection_handler(HandlersLink link, F note) {
  return [link = std::move(link), note = std::move(note)](const std::string&, const serialization::const_holder_ptr&,
                                                          const event_routing::routing_parameters& parameters) {
    link->Report([&](SettingsModule&) { note(sender_of(parameters)); });
    return false;
  };
}

}  // namespace event_handlers

template <typename Payload, typename F>
void SettingsModule::AddChangeHandler(const char* event_name, std::uint32_t line, F function) {
  RegisterSettingsEventData<Payload>();
  change_handlers_.add(event_routing::RegisterEventHandler(
      event_handlers::default_channel(), nullptr, event_name, nullptr,
      event_routing::CustomEventHandler<Payload>(std::move(function)), event_handlers::registered_at(line)));
}

void SettingsModule::RegisterPropertyChangedHandlers() {
  if (!change_handlers_.empty()) return;
  change_handlers_.add(event_routing::RegisterEventHandler(
      event_handlers::default_channel(), nullptr, kPropertyChangedEvent, nullptr,
      event_routing::WStringEventHandler([this](const std::wstring& text) { NotifyTextChanged(text); }),
      event_handlers::registered_at(__LINE__)));
  using settings_lite::Value;
  AddChangeHandler<PropertyChangedNullData>(kPropertyChangedNullEvent, __LINE__, [this](const std::wstring& path) {
    NotifyValueChanged(PropertyPath(path), Value());
  });
  AddChangeHandler<PropertyChangedBoolData>(
      kPropertyChangedBoolEvent, __LINE__,
      [this](const std::wstring& path, bool value) { NotifyValueChanged(PropertyPath(path), Value(value)); });
  AddChangeHandler<PropertyChangedInt32Data>(
      kPropertyChangedInt32Event, __LINE__,
      [this](const std::wstring& path, std::int32_t value) { NotifyValueChanged(PropertyPath(path), Value(value)); });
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
        NotifyValueChanged(PropertyPath(path), settings_lite::make_string_list_value(value));
      });
  AddChangeHandler<PropertyChangedBlobData>(kPropertyChangedBlobEvent, __LINE__,
                                            [this](const std::wstring& path, const std::vector<std::byte>& value) {
                                              NotifyValueChanged(PropertyPath(path), Value(FromEventBytes(value)));
                                            });
  AddChangeHandler<ServerReadyData>(kServerReadyEvent, __LINE__, [this] { OnServerReady(); });
  change_handlers_.add(event_routing::RegisterEventHandler(
      event_routing::GetModule()->GetNamedEventRouting(kAdHocChannel), nullptr, kEndpointInitializedEvent, nullptr,
      event_routing::WStringEventHandler([this](const std::wstring&) { OnPeerEndpointInitialized(); }),
      event_handlers::registered_at(__LINE__)));
}

void SettingsModule::RegisterServingHandlers() {
  const std::shared_ptr<event_routing::IEventRouting> channel = event_handlers::default_channel();
  std::shared_ptr<tasklib::keep_registered> earlier =
      std::exchange(endpoint_initialized_,
                    event_routing::RegisterEventHandler(
                        channel, nullptr, kEndpointInitializedEvent, nullptr,
                        event_routing::WStringEventHandler([this](const std::wstring&) { OnEndpointInitialized(); }),
                        event_handlers::registered_at(__LINE__)));
  earlier.reset();
  if (!announce_handlers_.empty()) return;
  RegisterSettingsEventData<AnnouncedPathsData>();
  using event_handlers::announcement_handler;
  using event_handlers::connection_handler;
  announce_handlers_.add(event_routing::RegisterEventHandler(
      channel, nullptr, kAnnounceRegisteredNotificationsEvent,
      announcement_handler(handlers_link_,
                           [this](const Announcer& from, const std::vector<std::wstring>& texts) {
                             NoteAnnouncer(from);
                             AddAnnouncedTextPaths(from.peer, from.account, texts);
                           }),
      nullptr, event_handlers::registered_at(__LINE__)));
  announce_handlers_.add(event_routing::RegisterEventHandler(
      channel, nullptr, kAnnounceRegisteredNotifications2Event,
      announcement_handler(handlers_link_,
                           [this](const Announcer& from, const std::vector<std::wstring>& texts) {
                             NoteAnnouncer(from);
                             AddAnnouncedValuePaths(from.peer, from.account, texts);
                           }),
      nullptr, event_handlers::registered_at(__LINE__)));
  announce_handlers_.add(event_routing::RegisterEventHandler(
      channel, nullptr, kEndpointConnectedEvent,
      connection_handler(handlers_link_, [this](WatchList::Peer peer) { OnPeerConnected(peer); }), nullptr,
      event_handlers::registered_at(__LINE__)));
  announce_handlers_.add(event_routing::RegisterEventHandler(
      channel, nullptr, kEndpointDisconnectedEvent,
      connection_handler(handlers_link_, [this](WatchList::Peer peer) { OnPeerDisconnected(peer); }), nullptr,
      event_handlers::registered_at(__LINE__)));
}

void SettingsModule::OnPeerConnected(WatchList::Peer peer) {
  std::lock_guard guard(peers_lock_);
  ++peer_connections_[peer];
}

// Kept before the paths are added, so that a release that frees room at once finds the name.
void SettingsModule::NoteAnnouncer(const Announcer& from) {
  std::lock_guard guard(peers_lock_);
  announcing_endpoints_[from.peer] = from.endpoint;
}

// A process may hold several connections (one per endpoint of it): its paths go with the last.
// One whose connection was made before these handlers existed is released at its first
// disconnection.
void SettingsModule::OnPeerDisconnected(WatchList::Peer peer) {
  {
    std::lock_guard guard(peers_lock_);
    const auto found = peer_connections_.find(peer);
    if (found != peer_connections_.end() && --found->second > 0) return;
    if (found != peer_connections_.end()) peer_connections_.erase(found);
    announcing_endpoints_.erase(peer);
  }
  AskToAnnounceAgain(ReleaseAnnouncedPaths(peer));
}

// Mended: a peer whose paths were refused while the lists were full lost them for good. Now the
// room a release frees is offered to the peers that were refused for want of it: each is told
// that the server is ready, on which it announces its lists again. A peer named only by a
// binding (or by nothing) is reached by the readiness announcement to every peer.
void SettingsModule::AskToAnnounceAgain(const std::set<WatchList::Peer>& peers) {
  if (peers.empty()) return;
  std::vector<std::wstring> endpoints;
  bool to_every_peer = false;
  {
    std::lock_guard guard(peers_lock_);
    for (WatchList::Peer peer : peers) {
      const auto found = announcing_endpoints_.find(peer);
      if (found == announcing_endpoints_.end() || found->second.empty() || found->second.starts_with(L"binding_str="))
        to_every_peer = true;
      else
        endpoints.push_back(found->second);
    }
  }
  try {
    if (to_every_peer) return OnEndpointInitialized();
    const std::shared_ptr<event_routing::rpc::IRpcEndpoint> endpoint =
        event_routing::rpc::GetRpcModule()->GetEndpoint();
    for (const std::wstring& name : endpoints)
      event_routing::rpc::GenericEventSender::SendEventTo(
          endpoint, event_routing::rpc::endpoint_descr{name, event_routing::rpc::plain, {}}, kServerReadyEvent,
          ServerReadyData{}, {});
  } catch (const exceptions::error& failure) {
    log::LogException(log::level::warning, QEL_LOG_SITE("settings", "9A3F27C1"), failure,
                      "Could not ask the refused peers to announce their watched paths again");
  }
}

}  // namespace qel::settings
