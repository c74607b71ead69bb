// Change notifications: from a store's change report to the watchers' slots in this process
// and, in a serving process, to the clients through the RPC endpoint's peers.
#include <cwctype>
#include <mutex>
#include <string>
#include <utility>

#include "event_routing/rpc_module_slot.h"
#include "log/log_client.h"
#include "root/exceptions.h"
#include "serialization/holders.h"
#include "settings/messages/settings_event_data.h"
#include "settings/module/settings_module.h"
#include "settings/storage/values/value_conversions.h"
#include "tasklib/tasks_module.h"

namespace qel::settings {
// Named, not anonymous: the library compiles its files several to a unit.
namespace change_notifications {

using settings_lite::Value;

constexpr const char* kAnnouncementTaskName = "qel::settings::SettingsModule::OnPropertyChanged";
// How long a typed change event waits for each peer's delivery: as long as the bridge lets any
// event's call take.
constexpr std::int64_t kTypedDeliveryWaitMs = 30'000;

#if QEL_TEST_HOOKS
std::mutex applied_hook_lock;
SettingsModule::AppliedChangeHook& applied_hook() {
  static auto* hook = new SettingsModule::AppliedChangeHook;
  return *hook;
}
void after_applied(const PropertyPath& path, const settings_lite::Value& value) {
  SettingsModule::AppliedChangeHook hook;
  {
    std::lock_guard guard(applied_hook_lock);
    hook = applied_hook();
  }
  if (hook) hook(path, value);
}
#endif

std::wstring lower_case(std::wstring_view text) {
  std::wstring result(text);
  for (wchar_t& c : result) c = static_cast<wchar_t>(std::towlower(c));
  return result;
}

// Calls send(event, payload) with the event of the value's kind and its payload. A kind without
// an event raises "Invalid property value type" and sends nothing.
template <typename Send>
void WithValueEvent(const std::wstring& path_text, const Value& value, Send&& send) {
  switch (value.index()) {
    case 1:
      return send(kPropertyChangedBoolEvent, PropertyChangedBoolData{path_text, settings_lite::to_bool(value)});
    case 2:
      return send(kPropertyChangedInt32Event, PropertyChangedInt32Data{path_text, settings_lite::to_int32(value)});
    case 3:
      return send(kPropertyChangedInt64Event, PropertyChangedInt64Data{path_text, settings_lite::to_int64(value)});
    case 7:
      return send(kPropertyChangedStringEvent, PropertyChangedStringData{path_text, settings_lite::to_wstring(value)});
    case 8:
      return send(kPropertyChangedStringVectorEvent,
                  PropertyChangedStringVectorData{path_text, settings_lite::to_wstring_list(value)});
    case 9:
      return send(kPropertyChangedBlobEvent,
                  PropertyChangedBlobData{path_text, ToEventBytes(settings_lite::to_blob(value))});
    case 4:
    case 5:
    case 6:
      throw exceptions::error("Invalid property value type");
    default:  // empty, or without an alternative
      return send(kPropertyChangedNullEvent, PropertyChangedNullData{path_text});
  }
}

}  // namespace change_notifications

#if QEL_TEST_HOOKS
void SettingsModule::SetAppliedChangeHook(AppliedChangeHook hook) {
  std::lock_guard guard(change_notifications::applied_hook_lock);
  change_notifications::applied_hook() = std::move(hook);
}
#endif

// Runs on the thread that reports the change, which may hold the reporting store's locks (an
// aggregating store holds its record mutex): the read cache is only updated here, and nothing
// is read from a store. Entries that want their value read again are read by the task.
void SettingsModule::OnPropertyChanged(settings_accessor::ChangeType type, const settings_lite::PropertyPath& path,
                                       const settings_lite::Value& value) {
  const PropertyPath changed(path);
  const auto change_type = static_cast<std::uint32_t>(type);
  const bool removed = type >= settings_accessor::ChangeType::removed;
  const std::optional<settings_lite::Value> new_value = removed ? std::nullopt : std::optional(value);
  const std::optional<PropertyChange> derived = DerivedChange(changed, new_value, change_type);
  std::unique_lock order(announcement_order_, std::try_to_lock);
  if (!order.owns_lock()) {
#if QEL_TEST_HOOKS
    ++reports_that_waited_;
#endif
    order.lock();
  }
  std::optional<ChangeEntry> derived_entry;
  if (derived) derived_entry = dispatcher_.ApplyChange(*derived);
  std::optional<ChangeEntry> own_entry = dispatcher_.ApplyChange(
      PropertyChange{GetNotificationKind(changed), changed, new_value, source_tag::store, change_type});
#if QEL_TEST_HOOKS
  change_notifications::after_applied(changed, value);
#endif
  if (!HasWatchedPaths()) return;
  std::vector<ChangeEntry> entries;
  if (own_entry) entries.push_back(std::move(*own_entry));
  if (derived_entry) entries.push_back(std::move(*derived_entry));
  if (!entries.empty()) StartAnnouncement(std::move(entries));
}

// Mended: only the stores' change reports brought local writes to the read cache, and a module
// with local stores that is a client as well (mode bits 1 and 2) stops those reports, so with a
// cache (modes 3, 7, 11 and 15) a read kept answering what it had cached before the write. The
// store server now applies each local write and delete itself; where the stores do report, the
// report finds the cache already up to date and announces as before.
void SettingsModule::ApplyLocalChange(const PropertyPath& path, const std::optional<settings_lite::Value>& value) {
  const std::uint32_t change_type = static_cast<std::uint32_t>(value ? settings_accessor::ChangeType::modified
                                                                     : settings_accessor::ChangeType::removed);
  const std::optional<PropertyChange> derived = DerivedChange(path, value, change_type);
  dispatcher_.WithReadCache([&](PropertyCache* cache) {
    PropertyCache::ApplyLocalChange(path, value, source_tag::store, cache);
    if (derived) PropertyCache::ApplyLocalChange(derived->path, value, derived->tag, cache);
  });
}

// "<scheme>://<store>/<Store>.<Section>[.const]/<key>" of the secondary store stands for
// "wzcfg://<store>/<Section>/<key>"; ".const" marks the override key.
std::optional<PropertyChange> SettingsModule::DerivedChange(const PropertyPath& changed,
                                                            std::optional<settings_lite::Value> value,
                                                            std::uint32_t change_type) {
  const std::optional<PropertyPath> secondary = store_paths_.GetSecondaryStoreOpt();
  if (!secondary || changed.getScheme() != secondary->getScheme() || changed.getStore() != secondary->getStore())
    return std::nullopt;
  const std::wstring_view section = changed.getSection();
  const std::size_t dot = section.find(L'.');
  if (dot == std::wstring_view::npos) return std::nullopt;
  std::wstring_view main_section = section.substr(dot + 1);
  constexpr std::wstring_view const_suffix = L".const";
  const bool constant = main_section.find(L'.') != std::wstring_view::npos && main_section.ends_with(const_suffix);
  if (constant) main_section.remove_suffix(const_suffix.size());
  const PropertyPath main(StoreType::Config, change_notifications::lower_case(section.substr(0, dot)), main_section,
                          changed.getKey());
  return PropertyChange{GetNotificationKind(main), main, std::move(value),
                        constant ? source_tag::override_key : source_tag::fallback_key, change_type};
}

// Under announcement_order_: queued in the order the changes reached the read cache.
void SettingsModule::StartAnnouncement(std::vector<ChangeEntry> entries) {
  auto body = [this, entries = std::move(entries)]() mutable { AnnounceEntries(entries); };
  auto task = tasklib::detail::make_task_object<tasklib::detail::task_with_proc<void, decltype(body)>>(
      change_notifications::kAnnouncementTaskName, std::move(body));
  task->set_task_container(tasks_->get_low_level_container());
  ++announcement_tasks_made_;
  if (announcements_->push(task)) {
    tasklib::submit_run_queue_tasks(tasks_, tasklib::get_global_task_processor(), announcements_, false);
    return;
  }
#if QEL_TEST_HOOKS
  ++announcements_queued_behind_;
#endif
}

// The watch lists may have changed since the report: each entry's kind is asked again. The
// value is read again here, outside every lock of the stores and the read cache.
void SettingsModule::AnnounceEntries(std::vector<ChangeEntry>& entries) {
  for (ChangeEntry& entry : entries) {
    switch (GetNotificationKind(entry.path)) {
      case 1:
        AnnouncePropertyChanged(entry.path);
        break;
      case 2: {
        static const settings_lite::Value no_value;
        dispatcher_.ReReadValue(entry);
        AnnouncePropertyChanged(entry.path, entry.value ? *entry.value : no_value);
        AnnouncePropertyChanged(entry.path);
        break;
      }
      default:
        break;
    }
  }
}

void SettingsModule::AnnouncePropertyChanged(const PropertyPath& path) {
  const std::wstring& text = path.GetText();
  NotifyTextChanged(text);
  if (!integration_mode::ServesPeers(GetIntegrationMode())) return;
  try {
    event_routing::rpc::GenericEventSender sender;
    sender.Endpoint().BroadcastEvent(kPropertyChangedEvent, serialization::MakeWStringData(text), {});
  } catch (const exceptions::error&) {
    log::Stream(log::level::warning, QEL_LOG_SITE("settings", "3B8E5D21"))
        << "Could not broadcast string property change event for path '" << text << "'";
  }
}

// A client's change handlers run side by side, so the plain event that follows this one could
// be handled first: each peer has handled this one before it returns (or the bridge's time-out
// of an event has passed), and the value watchers are told before the path watchers.
void SettingsModule::AnnouncePropertyChanged(const PropertyPath& path, const settings_lite::Value& value) {
  NotifyValueChanged(path, value);
  if (!integration_mode::ServesPeers(GetIntegrationMode())) return;
  const std::wstring& text = path.GetText();
  event_routing::routing_parameters until_delivered;
  until_delivered[event_routing::parameter_names::synchronous].number = change_notifications::kTypedDeliveryWaitMs;
  change_notifications::WithValueEvent(text, value, [&](const char* event_name, const auto& payload) {
    try {
      event_routing::rpc::GenericEventSender sender;
      event_routing::rpc::BroadcastTypedEvent(sender.Endpoint(), event_name, payload, until_delivered);
    } catch (const exceptions::error&) {
      log::Stream(log::level::warning, QEL_LOG_SITE("settings", "7A4C9F02"))
          << "Could not broadcast property change event for path '" << text << "'";
    }
  });
}

void SettingsModule::AnnounceRegisteredNotifications(const char* event_name, const std::vector<PropertyPath>& paths) {
  AnnouncedPathsData payload;
  for (const PropertyPath& path : paths) std::get<0>(payload).push_back(path.GetText());
  event_routing::rpc::GenericEventSender().BroadcastEvent(event_name, payload, {});
}

bool SettingsModule::HasRpcEndpoint() const {
  try {
    return event_routing::rpc::GetRpcModule()->GetEndpoint() != nullptr;
  } catch (const exceptions::error&) {
    return false;  // the bridge is not part of the program, or already gone
  }
}

void SettingsModule::AnnounceWatchedPath(const char* event_name, const std::wstring& path_text) {
  event_routing::rpc::GenericEventSender().BroadcastEvent(event_name, AnnouncedPathsData{{path_text}}, {});
}

void SettingsModule::OnEndpointInitialized() {
  if (!HasRpcEndpoint()) return;
  event_routing::rpc::GenericEventSender().BroadcastEvent(kServerReadyEvent, ServerReadyData{}, {});
}

void SettingsModule::OnPeerEndpointInitialized() {
  if (!HasRpcEndpoint()) return;
  OnServerReady();
}

// Each list is copied under its lock and sent without it, so a slow peer never holds up a
// WatchProperty; a failure of the first leaves the second unannounced.
void SettingsModule::OnServerReady() {
  AnnounceRegisteredNotifications(kAnnounceRegisteredNotificationsEvent, WatchedTextPaths());
  AnnounceRegisteredNotifications(kAnnounceRegisteredNotifications2Event, WatchedValuePaths());
}

}  // namespace qel::settings
