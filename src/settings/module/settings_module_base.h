// What every implementation of the settings interface shares, whatever serves its values: the
// failure rule of the guarded operations, the operations that delegate to others, the reads
// with a default, the conversion of path texts, caller buffers, watching, the marshaling guard,
// the defaults table and the provider-property permission. A derived module supplies the
// store-bound bodies (the protected Read/Write/... functions), which may throw: the base turns
// their exceptions into result codes.
#pragma once

#include <atomic>
#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "settings/module/watch_list.h"
#include "settings/settings_interface.h"
#include "settings/settings_value.h"

namespace qel::settings {

class SettingsModuleBase : public mi::Module<ISettingsModule> {
 public:
  explicit SettingsModuleBase(Mode mode);
  ~SettingsModuleBase() override;
  SettingsModuleBase(const SettingsModuleBase&) = delete;
  SettingsModuleBase& operator=(const SettingsModuleBase&) = delete;

  void SetIntegrationMode(Mode mode) override;
  std::uint32_t GetProperty(const PropertyPath& path, StringList& out) override;
  std::uint32_t GetProperty(const PropertyPath& path, std::wstring& out) override;
  std::uint32_t GetProperty(const PropertyPath& path, wchar_t* buffer, std::size_t size) override;
  std::uint32_t GetProperty(const PropertyPath& path, std::int64_t& out) override;
  std::uint32_t GetProperty(const PropertyPath& path, std::int32_t& out) override;
  std::uint32_t GetProperty(const PropertyPath& path, bool& out) override;
  std::uint32_t GetProperty(const wchar_t* path, StringList& out) override;
  std::uint32_t GetProperty(const wchar_t* path, std::wstring& out) override;
  std::uint32_t GetProperty(const wchar_t* path, wchar_t* buffer, std::size_t size) override;
  std::uint32_t GetProperty(const wchar_t* path, std::int64_t& out) override;
  std::uint32_t GetProperty(const wchar_t* path, std::int32_t& out) override;
  std::uint32_t GetProperty(const wchar_t* path, bool& out) override;
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               StringList& out) override;
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               std::wstring& out) override;
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, wchar_t* buffer,
                               std::size_t size) override;
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               std::int64_t& out) override;
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               std::int32_t& out) override;
  StringList GetPropertyOrDefault(const PropertyPath& path, const StringList& fallback) override;
  std::wstring GetPropertyOrDefault(const PropertyPath& path, const wchar_t* fallback) override;
  std::int64_t GetPropertyOrDefault(const PropertyPath& path, std::int64_t fallback) override;
  std::int32_t GetPropertyOrDefault(const PropertyPath& path, std::int32_t fallback) override;
  StringList GetPropertyOrDefault(const wchar_t* path, const StringList& fallback) override;
  std::wstring GetPropertyOrDefault(const wchar_t* path, const wchar_t* fallback) override;
  std::int64_t GetPropertyOrDefault(const wchar_t* path, std::int64_t fallback) override;
  std::int32_t GetPropertyOrDefault(const wchar_t* path, std::int32_t fallback) override;
  bool IsPropertyMissing(const wchar_t* path) override;
  std::uint32_t SetDefault(const PropertyPath& path, const StringList& value) override;
  std::uint32_t SetDefault(const PropertyPath& path, const std::wstring& value) override;
  std::uint32_t SetDefault(const PropertyPath& path, std::int64_t value) override;
  std::uint32_t SetDefault(const PropertyPath& path, std::int32_t value) override;
  std::uint32_t SetDefault(const wchar_t* path, const StringList& value) override;
  std::uint32_t SetDefault(const wchar_t* path, const std::wstring& value) override;
  std::uint32_t SetDefault(const wchar_t* path, std::int64_t value) override;
  std::uint32_t SetDefault(const wchar_t* path, std::int32_t value) override;
  std::uint32_t RemoveDefault(const wchar_t* path) override;
  std::uint32_t SetProperty(const PropertyPath& path, const StringList& value) override;
  std::uint32_t SetProperty(const PropertyPath& path, const std::wstring& value) override;
  std::uint32_t SetProperty(const PropertyPath& path, std::int64_t value) override;
  std::uint32_t SetProperty(const PropertyPath& path, std::int32_t value) override;
  std::uint32_t SetProperty(const wchar_t* path, const StringList& value) override;
  std::uint32_t SetProperty(const wchar_t* path, const std::wstring& value) override;
  std::uint32_t SetProperty(const wchar_t* path, std::int64_t value) override;
  std::uint32_t SetProperty(const wchar_t* path, std::int32_t value) override;
  std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               const StringList& value) override;
  std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               const std::wstring& value) override;
  std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               std::int64_t value) override;
  std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               std::int32_t value) override;
  std::uint32_t DeleteKnownStoreProperty(std::uint32_t known_store, const wchar_t* section,
                                         const wchar_t* key) override;
  std::uint32_t DeleteProperty(const PropertyPath& path) override;
  std::uint32_t DeleteProperty(const wchar_t* path) override;
  std::uint32_t DeleteIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key) override;
  std::uint32_t GetProviderProperty(const wchar_t* provider, const wchar_t* path, std::int32_t& out) override;
  std::uint32_t GetProviderProperty(const wchar_t* provider, const wchar_t* path, wchar_t* buffer,
                                    std::size_t size) override;
  std::uint32_t SetProviderProperty(const wchar_t* provider, const wchar_t* path, std::int32_t value) override;
  std::uint32_t SetProviderProperty(const wchar_t* provider, const wchar_t* path, const wchar_t* value) override;
  std::uint32_t EnumerateProperties(const PropertyPath& path, StringList& out) override;
  void EnableRpcMarshaling(bool enable) override;
  bool IsRpcMarshalingEnabled() override;
  void SetStoreAccessLogging(bool on) override;
  boost::signals2::connection WatchProperty(TextChangeCallback callback, const PropertyPath& path) override;
  boost::signals2::connection WatchProperty(ValueChangeCallback callback, const PropertyPath& path) override;
  std::uint32_t GetProperty(const PropertyPath& path, Blob& out) override;
  std::uint32_t GetProperty(const wchar_t* path, Blob& out) override;
  std::uint32_t GetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, Blob& out) override;
  Blob GetPropertyOrDefault(const PropertyPath& path, const Blob& fallback) override;
  Blob GetPropertyOrDefault(const wchar_t* path, const Blob& fallback) override;
  std::uint32_t SetProperty(const PropertyPath& path, const Blob& value) override;
  std::uint32_t SetProperty(const wchar_t* path, const Blob& value) override;
  std::uint32_t SetIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                               const Blob& value) override;

  Mode GetIntegrationMode() const { return mode_.load(std::memory_order_relaxed); }
  // A path text as the operations take it: property_error "nullptr may not be converted to
  // PropertyPath" for null; the old-spelling rewrite when `rewrite`.
  static PropertyPath ToPropertyPath(const wchar_t* text, bool rewrite);
  bool IsStoreAccessLogging() const { return store_access_logging_.load(std::memory_order_relaxed); }
  // The paths given to WatchProperty with a path-only (text) or path-and-value callback; in a
  // serving process also those that clients announced.
  std::vector<PropertyPath> WatchedTextPaths() const;
  std::vector<PropertyPath> WatchedValuePaths() const;
  // A peer's announcement of its path-only or path-and-value patterns: the texts that name a
  // watchable store (WatchList::AnnouncedPattern) join the list as that peer's, within the
  // list's bounds (the peer's, its account's and the total); the others are skipped. A refusal
  // over the bounds is logged at warning.
  WatchList::Added AddAnnouncedTextPaths(WatchList::Peer peer, const WatchList::Account& account,
                                         const std::vector<std::wstring>& texts);
  WatchList::Added AddAnnouncedValuePaths(WatchList::Peer peer, const WatchList::Account& account,
                                          const std::vector<std::wstring>& texts);
  // Forgets what the peer announced to either list; the peers that were refused for want of the
  // room this freed, to be asked to announce again.
  std::set<WatchList::Peer> ReleaseAnnouncedPaths(WatchList::Peer peer);
#if QEL_TEST_HOOKS
  // How many patterns peers announced, in both lists; how many peers of both lists wait for room.
  std::size_t AnnouncedPathCount() const;
  std::size_t WaitingPeerCount() const;
#endif
  // Whether either list holds a path.
  bool HasWatchedPaths() const;
  // 0 for registry stores and unknown store types; else 2 when a path-and-value pattern matches,
  // 1 when a path-only pattern does, else 0.
  std::uint32_t GetNotificationKind(const PropertyPath& path) const;

 protected:
  // Store-bound bodies. A read writes its result into `out` (a temporary of the caller's
  // operation, copied to the caller only on success) and returns a result code; any of them
  // may throw. Ini bodies get non-null file, section and key texts.
  virtual std::uint32_t ReadProperty(const PropertyPath& path, StringList& out) = 0;
  virtual std::uint32_t ReadProperty(const PropertyPath& path, std::wstring& out) = 0;
  virtual std::uint32_t ReadProperty(const PropertyPath& path, std::int64_t& out) = 0;
  virtual std::uint32_t ReadProperty(const PropertyPath& path, std::int32_t& out) = 0;
  virtual std::uint32_t ReadProperty(const PropertyPath& path, Blob& out) = 0;
  virtual std::uint32_t ReadIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                        StringList& out) = 0;
  virtual std::uint32_t ReadIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                        std::wstring& out) = 0;
  virtual std::uint32_t ReadIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                        std::int64_t& out) = 0;
  virtual std::uint32_t ReadIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                        std::int32_t& out) = 0;
  virtual std::uint32_t ReadIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key, Blob& out) = 0;
  virtual std::uint32_t WriteProperty(const PropertyPath& path, const StringList& value) = 0;
  virtual std::uint32_t WriteProperty(const PropertyPath& path, const std::wstring& value) = 0;
  virtual std::uint32_t WriteProperty(const PropertyPath& path, std::int64_t value) = 0;
  virtual std::uint32_t WriteProperty(const PropertyPath& path, std::int32_t value) = 0;
  virtual std::uint32_t WriteProperty(const PropertyPath& path, const Blob& value) = 0;
  virtual std::uint32_t WriteIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                         const StringList& value) = 0;
  virtual std::uint32_t WriteIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                         const std::wstring& value) = 0;
  virtual std::uint32_t WriteIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                         std::int64_t value) = 0;
  virtual std::uint32_t WriteIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                         const Blob& value) = 0;
  // `key` may be null.
  virtual std::uint32_t RemoveKnownStoreProperty(std::uint32_t known_store, const wchar_t* section,
                                                 const wchar_t* key) = 0;
  virtual std::uint32_t RemoveProperty(const PropertyPath& path) = 0;
  // `key` may be null: the whole section.
  virtual std::uint32_t RemoveIniProperty(const wchar_t* file, const wchar_t* section, const wchar_t* key) = 0;
  virtual std::uint32_t ListProperties(const PropertyPath& path, StringList& out) = 0;
  // Called only while mode bit 8 is set, with non-null texts; the path already rewritten.
  virtual std::uint32_t ReadProviderProperty(const wchar_t* provider, const PropertyPath& path, std::int32_t& out) = 0;
  virtual std::uint32_t ReadProviderProperty(const wchar_t* provider, const PropertyPath& path, std::wstring& out) = 0;
  virtual std::uint32_t WriteProviderProperty(const wchar_t* provider, const PropertyPath& path,
                                              std::int32_t value) = 0;
  virtual std::uint32_t WriteProviderProperty(const wchar_t* provider, const PropertyPath& path,
                                              const std::wstring& value) = 0;
  // Whether the store holds a value of its own (a built-in default does not count).
  virtual bool IsValuePresent(const PropertyPath& path) = 0;
  // The one table of defaults, keyed by the path: 0 when the path had no default, 183 when one
  // was replaced; 0 when one was removed, 1168 when there was none. The paths are valid.
  virtual std::uint32_t SetDefaultText(const PropertyPath& path, const std::wstring& text) = 0;
  virtual std::uint32_t RemoveDefaultOf(const PropertyPath& path) = 0;

  // Watching announces each path to the serving process while this says there is an endpoint
  // (mode bit 2 set); this program opens none.
  virtual bool HasRpcEndpoint() const { return false; }
  virtual void AnnounceWatchedPath(const char* event_name, const std::wstring& path_text);

  // Delivers a change to the callbacks whose watched path matches, when the signal has slots.
  void NotifyTextChanged(const std::wstring& path_text);
  void NotifyValueChanged(const PropertyPath& path, const settings_lite::Value& value);

  // The rewrite applies while mode bit 8 is set.
  PropertyPath ToModePropertyPath(const wchar_t* text) const;

 private:
  template <typename T>
  std::uint32_t ReadBody(const PropertyPath& path, T& out);
  std::uint32_t ReadBoolBody(const PropertyPath& path, bool& out);
  std::uint32_t ReadBufferBody(const PropertyPath& path, wchar_t* buffer, std::size_t size);
  // Converts under the failure rule: 0 and the path, or the failure's code.
  std::uint32_t ConvertGuarded(const wchar_t* text, const char* log_text, bool rewrite,
                               std::optional<PropertyPath>& path);
  bool RewritesPaths() const;
  // property_error 10 while the mode allows no provider properties.
  void RequireProviderProperties() const;
  void RegisterWatch(WatchList& list, const char* announce_event, const PropertyPath& path);
  std::uint32_t StoreDefault(const PropertyPath& path, const std::wstring& text);

  std::atomic<Mode> mode_;
  std::atomic<bool> marshaling_enabled_{false};
  std::atomic<bool> store_access_logging_{false};

  // Each under its own lock; the two locks are never held together.
  WatchList watched_text_paths_;
  WatchList watched_value_paths_;
  boost::signals2::signal<void(std::wstring)> text_changed_;
  boost::signals2::signal<void(const PropertyPath&, const settings_lite::Value&)> value_changed_;
};

// The failure rule of the guarded operations, for bodies outside the base as well: runs the
// body; a qel::exceptions::detail::base is logged with `log_text` at error on "settings" and
// gives its code (-1: 0xFFFFFFFF); another std::exception is logged and gives 0xFFFFFFFF.
template <typename Body>
std::uint32_t RunGuarded(const char* log_text, Body&& body);

namespace detail {
std::uint32_t LogFailure(const char* log_text, const std::exception& failure) noexcept;
}  // namespace detail

template <typename Body>
std::uint32_t RunGuarded(const char* log_text, Body&& body) {
  try {
    return body();
  } catch (const std::exception& failure) {
    return detail::LogFailure(log_text, failure);
  }
}

}  // namespace qel::settings
