// The light settings front end: reads, writes, deletes and lists settings by property path
// through one accessor per (scheme, store), falls back to the defaults when no store has a
// value, and hands every change of a store to the subscribers whose filter matches.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "settings/storage/defaults_storage.h"
#include "settings/storage/storages.h"

namespace qel::settings_lite {

class SettingsLite;

// One subscriber: its callback and its filter (empty parts match anything). Destroying it ends
// the subscription.
class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  friend class SettingsLite;
  Subscription(SettingsLite& owner, PathChangeCallback callback, PropertyPath filter)
      : owner_(owner), callback_(std::move(callback)), filter_(std::move(filter)) {}
  bool Matches(const PropertyPath& path) const;

  SettingsLite& owner_;
  PathChangeCallback callback_;
  PropertyPath filter_;
};

class SettingsLite {
 public:
  using ChangeCallback = PathChangeCallback;
  using SubscriptionHandle = std::unique_ptr<Subscription>;

  SettingsLite();
  SettingsLite(const SettingsLite&) = delete;
  SettingsLite& operator=(const SettingsLite&) = delete;

  // Replaces the scheme's factory; the accessors it made go. Returns 0.
  std::uint32_t SetGenericAccessor(std::wstring_view scheme, GenericAccessorFactory factory);
  // The store's value, else the default (its marker set), else nothing. property_error "could
  // not create accessor" when the factory made none; error "no accessor for scheme {}" without
  // one.
  std::optional<Value> Read(const PropertyPath& path);
  void Write(const PropertyPath& path, const Value& value);
  // An empty key deletes the whole section.
  void Delete(const PropertyPath& path);
  // One path per key of the section, with the scheme and store as the caller spelt them.
  std::vector<PropertyPath> Enumerate(const PropertyPath& path);
  // Read and Enumerate for callers that may name any store (another process's requests): a store
  // that no accessor serves yet and that does not exist keeps nothing (Storages::
  // getExistingAccessor). Read then asks only the defaults, Enumerate lists nothing, and
  // `store_exists` is false.
  std::optional<Value> ReadExisting(const PropertyPath& path, bool& store_exists);
  std::vector<PropertyPath> EnumerateExisting(const PropertyPath& path);
  // Every change under the filter (an empty filter: every change) until the handle goes. The
  // callback must not subscribe or release a handle.
  SubscriptionHandle Subscribe(ChangeCallback callback, const PropertyPath& filter);

  // Aliases the store paths register; a later entry for the same alias replaces the value.
  void AddSchemeAlias(std::wstring_view alias, std::wstring_view scheme);
  void AddLocationAlias(std::wstring_view scheme, std::wstring_view alias, std::wstring_view location);
  // The scheme and store after the aliases, the path composed again.
  PropertyPath normalizePath(const PropertyPath& path) const;

  // The accessor of a raw ini file: the object storage of that path, else a new ini accessor
  // (read and write access) kept as one. Paths compare exactly: on Linux two spellings are two
  // files.
  std::shared_ptr<settings_accessor::AccessorBase> GetIniFileAccessor(const std::wstring& path);

  Storages& storages() { return storages_; }
  DefaultsStorage& defaults() { return defaults_; }

 private:
  friend class Subscription;
  struct ByAddress {
    bool operator()(const Subscription* left, const Subscription* right) const { return std::less<>{}(left, right); }
  };

  std::shared_ptr<settings_accessor::AccessorBase> AccessorOf(const PropertyPath& normalized);
  // Null when the store does not exist and none serves it yet.
  std::shared_ptr<settings_accessor::AccessorBase> ExistingAccessorOf(const PropertyPath& normalized);
  static std::vector<PropertyPath> KeysOf(settings_accessor::AccessorBase& accessor, const PropertyPath& path,
                                          const PropertyPath& normalized);
  void fanOut(settings_accessor::ChangeType type, const PropertyPath& path, const Value& value);

  std::shared_mutex subscription_lock_;
  std::set<Subscription*, ByAddress> subscriptions_;
  Storages storages_;
  mutable std::shared_mutex scheme_alias_lock_;
  Storages::Table<std::wstring> scheme_aliases_;
  mutable std::shared_mutex location_alias_lock_;
  Storages::Table<Storages::Table<std::wstring>> location_aliases_;
  DefaultsStorage defaults_;
  std::mutex raw_file_lock_;  // serialises GetIniFileAccessor; taken before the storages' locks
};

}  // namespace qel::settings_lite
