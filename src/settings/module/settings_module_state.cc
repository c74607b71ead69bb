// The unguarded part of the base: the integration mode and the two switches, path texts,
// watching and the defaults table. Their exceptions reach the caller.
#include <algorithm>

#include "log/log_client.h"
#include "settings/messages/settings_event_data.h"
#include "settings/module/settings_module_base.h"
#include "settings/property_error.h"
#include "settings/storage/values/string_list.h"

namespace qel::settings {
namespace {

void require_watchable(const PropertyPath& path) {
  if (!IsCachedAndWatchedType(path.GetStoreType()))
    throw exceptions::property_error(87, L"Cannot watch changes in requested store");
}

// Mended: an announced text was taken as it came, so an empty or unparsable one became a filter
// that matched every path, and every change was broadcast to every peer; and the list was
// searched pattern by pattern for each one added. Only what WatchProperty would take is kept, in
// the peer's hashed set, within bounds. Mended too: a refusal over the bounds was a debug record
// only; it is a warning, once until the peer goes or is asked to announce again, so that a peer
// cannot fill the log.
WatchList::Added AddAnnounced(WatchList& list, WatchList::Peer peer, const WatchList::Account& account,
                              const std::vector<std::wstring>& texts) {
  std::vector<PropertyPath> patterns;
  patterns.reserve(texts.size());
  for (const std::wstring& text : texts)
    if (std::optional<PropertyPath> pattern = WatchList::AnnouncedPattern(text))
      patterns.push_back(std::move(*pattern));
  WatchList::Added added = list.AddAnnounced(peer, patterns, account);
  const std::size_t invalid = texts.size() - patterns.size();
  const log::Level level = added.first_refusal ? log::level::warning : log::level::debug;
  if (invalid != 0 || added.over_limit != 0)
    log::Stream(level, QEL_LOG_SITE("settings", "4C1E8B37"))
        << "Announced paths of process " << peer << ": " << added.over_limit << " refused over the limits"
        << (added.waits_for_room ? " (taken when room frees)" : "") << ", " << added.added << " added, " << invalid
        << " invalid";
  return added;
}

}  // namespace

SettingsModuleBase::SettingsModuleBase(Mode mode) : mode_(mode) {}

SettingsModuleBase::~SettingsModuleBase() = default;

void SettingsModuleBase::SetIntegrationMode(Mode mode) { mode_.store(mode, std::memory_order_relaxed); }

// The guard tests the requested value: turning marshaling off is always allowed.
void SettingsModuleBase::EnableRpcMarshaling(bool enable) {
  if (enable && !integration_mode::AllowsMarshaling(GetIntegrationMode()))
    throw exceptions::fatal(50, "Cannot enable RPC marshaling into service when Bexal client integration is not set");
  marshaling_enabled_.store(enable, std::memory_order_relaxed);
}

bool SettingsModuleBase::IsRpcMarshalingEnabled() { return marshaling_enabled_.load(std::memory_order_relaxed); }

void SettingsModuleBase::SetStoreAccessLogging(bool on) { store_access_logging_.store(on, std::memory_order_relaxed); }

// ---- Path texts ----

PropertyPath SettingsModuleBase::ToPropertyPath(const wchar_t* text, bool rewrite) {
  if (text == nullptr) throw exceptions::property_error(L"nullptr may not be converted to PropertyPath");
  PropertyPath path(text);
  if (rewrite) ReplaceCompanySpecificPath(path);
  return path;
}

bool SettingsModuleBase::RewritesPaths() const { return integration_mode::RewritesOldSpellings(GetIntegrationMode()); }

PropertyPath SettingsModuleBase::ToModePropertyPath(const wchar_t* text) const {
  return ToPropertyPath(text, RewritesPaths());
}

// ---- Watching ----

void SettingsModuleBase::AnnounceWatchedPath(const char*, const std::wstring&) {}

// Steps shared by both kinds of watch: the store check, the announcement to the serving
// process, and the path's place in its list.
void SettingsModuleBase::RegisterWatch(WatchList& list, const char* announce_event, const PropertyPath& path) {
  require_watchable(path);
  if (integration_mode::IsClient(GetIntegrationMode()) && HasRpcEndpoint()) {
    AnnounceWatchedPath(announce_event, path.GetText());  // GetText: 4317 for an invalid path
  }
  list.AddOwn(path);
}

boost::signals2::connection SettingsModuleBase::WatchProperty(TextChangeCallback callback, const PropertyPath& path) {
  RegisterWatch(watched_text_paths_, kAnnounceRegisteredNotificationsEvent, path);
  return text_changed_.connect([path, callback = std::move(callback)](std::wstring text) {
    if (path.Matches(PropertyPath(text))) callback(std::move(text));
  });
}

boost::signals2::connection SettingsModuleBase::WatchProperty(ValueChangeCallback callback, const PropertyPath& path) {
  RegisterWatch(watched_value_paths_, kAnnounceRegisteredNotifications2Event, path);
  return value_changed_.connect(
      [path, callback = std::move(callback)](const PropertyPath& changed, const settings_lite::Value& value) {
        if (path.Matches(changed)) callback(changed, value);
      });
}

std::vector<PropertyPath> SettingsModuleBase::WatchedTextPaths() const { return watched_text_paths_.Copy(); }

std::vector<PropertyPath> SettingsModuleBase::WatchedValuePaths() const { return watched_value_paths_.Copy(); }

WatchList::Added SettingsModuleBase::AddAnnouncedTextPaths(WatchList::Peer peer, const WatchList::Account& account,
                                                           const std::vector<std::wstring>& texts) {
  return AddAnnounced(watched_text_paths_, peer, account, texts);
}

WatchList::Added SettingsModuleBase::AddAnnouncedValuePaths(WatchList::Peer peer, const WatchList::Account& account,
                                                            const std::vector<std::wstring>& texts) {
  return AddAnnounced(watched_value_paths_, peer, account, texts);
}

std::set<WatchList::Peer> SettingsModuleBase::ReleaseAnnouncedPaths(WatchList::Peer peer) {
  std::set<WatchList::Peer> recalled;
  for (WatchList::Peer waiting : watched_value_paths_.ReleasePeer(peer)) recalled.insert(waiting);
  for (WatchList::Peer waiting : watched_text_paths_.ReleasePeer(peer)) recalled.insert(waiting);
  return recalled;
}

#if QEL_TEST_HOOKS
std::size_t SettingsModuleBase::AnnouncedPathCount() const {
  return watched_text_paths_.AnnouncedCount() + watched_value_paths_.AnnouncedCount();
}

std::size_t SettingsModuleBase::WaitingPeerCount() const {
  return watched_text_paths_.WaitingCount() + watched_value_paths_.WaitingCount();
}
#endif

bool SettingsModuleBase::HasWatchedPaths() const {
  return !watched_text_paths_.Empty() || !watched_value_paths_.Empty();
}

// The value list is asked first, and its lock released before the path list's is taken.
std::uint32_t SettingsModuleBase::GetNotificationKind(const PropertyPath& path) const {
  if (!IsCachedAndWatchedType(path.GetStoreType())) return 0;
  if (watched_value_paths_.Matches(path)) return 2;
  if (watched_text_paths_.Matches(path)) return 1;
  return 0;
}

void SettingsModuleBase::NotifyTextChanged(const std::wstring& path_text) {
  if (!text_changed_.empty()) text_changed_(path_text);
}

void SettingsModuleBase::NotifyValueChanged(const PropertyPath& path, const settings_lite::Value& value) {
  if (!value_changed_.empty()) value_changed_(path, value);
}

// ---- Defaults: the derived module keeps the table; a list is kept as its list text ----

std::uint32_t SettingsModuleBase::StoreDefault(const PropertyPath& path, const std::wstring& text) {
  path.GetText();  // 4317 for an invalid path
  return SetDefaultText(path, text);
}

std::uint32_t SettingsModuleBase::SetDefault(const PropertyPath& path, const StringList& value) {
  return StoreDefault(path, JoinStringList(value));
}

std::uint32_t SettingsModuleBase::SetDefault(const PropertyPath& path, const std::wstring& value) {
  return StoreDefault(path, value);
}

std::uint32_t SettingsModuleBase::SetDefault(const PropertyPath& path, std::int64_t value) {
  return StoreDefault(path, std::to_wstring(value));
}

std::uint32_t SettingsModuleBase::SetDefault(const PropertyPath& path, std::int32_t value) {
  return StoreDefault(path, settings::to_wstring(value));
}

std::uint32_t SettingsModuleBase::SetDefault(const wchar_t* path, const StringList& value) {
  return SetDefault(ToModePropertyPath(path), value);
}

std::uint32_t SettingsModuleBase::SetDefault(const wchar_t* path, const std::wstring& value) {
  return SetDefault(ToModePropertyPath(path), value);
}

std::uint32_t SettingsModuleBase::SetDefault(const wchar_t* path, std::int64_t value) {
  return SetDefault(ToModePropertyPath(path), value);
}

std::uint32_t SettingsModuleBase::SetDefault(const wchar_t* path, std::int32_t value) {
  return SetDefault(ToModePropertyPath(path), value);
}

std::uint32_t SettingsModuleBase::RemoveDefault(const wchar_t* path) {
  const PropertyPath converted = ToModePropertyPath(path);
  converted.GetText();  // 4317 for an invalid path
  return RemoveDefaultOf(converted);
}

}  // namespace qel::settings
