/*
 * Routes each settings call to the accessor of its store and passes store changes on to
 * subscribers. A call first resolves the scheme and store aliases, then asks the storages for the
 * accessor, and reads fall back to the defaults. Changes come the other way, from the storages
 * through fanOut to the matching subscriptions. The aliases and the subscriptions have their own
 * locks, and none of these is held while an accessor is called from here.
 */
#include "settings/storage/settings_lite.h"

#include "log/log_client.h"
#include "settings/property_error.h"
#include "settings/storage/ini/ini_accessor.h"
#include "settings/storage/keys.h"

#define QEL_SITE QEL_LOG_SITE("settings_lt", "5A7E0C42")

namespace qel::settings_lite {

// The exclusive lock waits for a running fanOut, so once this returns the callback is neither
// running nor called again. A callback that released a handle would wait here for its own shared
// lock.
Subscription::~Subscription() {
  std::unique_lock lock(owner_.subscription_lock_);
  owner_.subscriptions_.erase(this);
}

// The four parts are compared separately and whole, ignoring case: a filter with only the scheme
// mem matches every change in that scheme.
bool Subscription::Matches(const PropertyPath& path) const {
  const auto part = [](std::wstring_view filter, std::wstring_view actual) {
    return filter.empty() || settings::equal_no_case(filter, actual);
  };
  return part(filter_.getScheme(), path.getScheme()) && part(filter_.getStore(), path.getStore()) &&
         part(filter_.getSection(), path.getSection()) && part(filter_.getKey(), path.getKey());
}

SettingsLite::SettingsLite() {
  // The callback captures this, which the deleted copy operations keep valid. The subscription
  // members are declared before storages_, so they still exist while storages_ is being destroyed.
  storages_.setChangeCallback([this](settings_accessor::ChangeType type, const PropertyPath& path, const Value& value) {
    fanOut(type, path, value);
  });
  defaults_.SetKeyFunction([this](const PropertyPath& path) { return normalizePath(path); });
}

std::uint32_t SettingsLite::SetGenericAccessor(std::wstring_view scheme, GenericAccessorFactory factory) {
  storages_.setFactory(scheme, std::move(factory));
  return 0;
}

void SettingsLite::AddSchemeAlias(std::wstring_view alias, std::wstring_view scheme) {
  std::unique_lock lock(scheme_alias_lock_);
  scheme_aliases_[std::wstring(alias)] = std::wstring(scheme);
}

void SettingsLite::AddLocationAlias(std::wstring_view scheme, std::wstring_view alias, std::wstring_view location) {
  std::unique_lock lock(location_alias_lock_);
  // The scheme here has to be the real one, not an alias, because normalizePath looks locations up
  // after it has replaced the scheme.
  location_aliases_[std::wstring(scheme)][std::wstring(alias)] = std::wstring(location);
}

PropertyPath SettingsLite::normalizePath(const PropertyPath& path) const {
  std::wstring_view scheme = path.getScheme();
  std::wstring_view store = path.getStore();
  // Both shared locks last until compose has run, because scheme and store may by then be views of
  // strings inside the tables.
  std::shared_lock scheme_lock(scheme_alias_lock_);
  if (const auto found = scheme_aliases_.find(scheme); found != scheme_aliases_.end()) scheme = found->second;
  std::shared_lock location_lock(location_alias_lock_);
  if (const auto table = location_aliases_.find(scheme); table != location_aliases_.end())
    if (const auto found = table->second.find(store); found != table->second.end()) store = found->second;
  PropertyPath result;
  result.compose(scheme, store, path.getSection(), path.getKey());
  return result;
}

std::shared_ptr<settings_accessor::AccessorBase> SettingsLite::AccessorOf(const PropertyPath& normalized) {
  auto accessor = storages_.getAccessor(normalized.getScheme(), normalized.getStore());
  if (!accessor) throw exceptions::property_error("could not create accessor");
  return accessor;
}

std::shared_ptr<settings_accessor::AccessorBase> SettingsLite::ExistingAccessorOf(const PropertyPath& normalized) {
  Storages::Obtained obtained = storages_.getExistingAccessor(normalized.getScheme(), normalized.getStore());
  if (!obtained.store_exists) return nullptr;
  // The store exists but has no accessor: an error, kept apart from the null that means there is
  // no store.
  if (!obtained.accessor) throw exceptions::property_error("could not create accessor");
  return std::move(obtained.accessor);
}

std::optional<Value> SettingsLite::ReadExisting(const PropertyPath& path, bool& store_exists) {
  const PropertyPath normalized = normalizePath(path);
  const auto accessor = ExistingAccessorOf(normalized);
  // Set before the read, so a missing key in an existing store still reports true even when the
  // value comes from the defaults.
  store_exists = accessor != nullptr;
  if (accessor) {
    if (auto value = accessor->Read(normalized.getSection(), normalized.getKey())) return value;
  }
  return defaults_.Find(normalized);
}

std::vector<PropertyPath> SettingsLite::EnumerateExisting(const PropertyPath& path) {
  const PropertyPath normalized = normalizePath(path);
  const auto accessor = ExistingAccessorOf(normalized);
  if (!accessor) return {};
  return KeysOf(*accessor, path, normalized);
}

std::optional<Value> SettingsLite::Read(const PropertyPath& path) {
  const PropertyPath normalized = normalizePath(path);
  if (auto value = AccessorOf(normalized)->Read(normalized.getSection(), normalized.getKey())) return value;
  return defaults_.Find(normalized);
}

void SettingsLite::Write(const PropertyPath& path, const Value& value) {
  const PropertyPath normalized = normalizePath(path);
  // The returned shared pointer keeps the accessor alive for the whole call, even if its factory
  // is replaced meanwhile.
  AccessorOf(normalized)->Write(normalized.getSection(), normalized.getKey(), value);
}

void SettingsLite::Delete(const PropertyPath& path) {
  const PropertyPath normalized = normalizePath(path);
  const auto accessor = AccessorOf(normalized);
  if (normalized.getKey().empty()) {
    accessor->DeleteSection(normalized.getSection());
  } else {
    accessor->DeleteKey(normalized.getSection(), normalized.getKey());
  }
}

std::vector<PropertyPath> SettingsLite::Enumerate(const PropertyPath& path) {
  const PropertyPath normalized = normalizePath(path);
  return KeysOf(*AccessorOf(normalized), path, normalized);
}

std::vector<PropertyPath> SettingsLite::KeysOf(settings_accessor::AccessorBase& accessor, const PropertyPath& path,
                                               const PropertyPath& normalized) {
  std::vector<PropertyPath> paths;
  for (const auto& key : accessor.Enumerate(normalized.getSection())) {
    PropertyPath& added = paths.emplace_back();
    added.compose(path.getScheme(), path.getStore(), path.getSection(), key);
  }
  return paths;
}

SettingsLite::SubscriptionHandle SettingsLite::Subscribe(ChangeCallback callback, const PropertyPath& filter) {
  // The handle is declared before the lock, so if the insert throws the lock is released first and
  // the handle's destructor can take it.
  SubscriptionHandle handle(new Subscription(*this, std::move(callback), filter));
  std::unique_lock lock(subscription_lock_);
  subscriptions_.insert(handle.get());
  return handle;
}

// Callbacks run on the reporting thread under the shared lock, so changes from several threads can
// reach one subscriber at the same time.
void SettingsLite::fanOut(settings_accessor::ChangeType type, const PropertyPath& path, const Value& value) {
  std::shared_lock lock(subscription_lock_);
  for (const Subscription* subscription : subscriptions_) {
    if (!subscription->Matches(path)) continue;
    // One failing subscriber must not keep the change from the others.
    try {
      subscription->callback_(type, path, value);
    } catch (const std::exception& failure) {
      log::LogException(log::level::warning, QEL_SITE, failure, "A settings subscriber failed");
    }
  }
}

std::shared_ptr<settings_accessor::AccessorBase> SettingsLite::GetIniFileAccessor(const std::wstring& path) {
  // Held from the look-up to the registration; otherwise two callers could both find nothing and
  // create two accessors for one file.
  std::lock_guard guard(raw_file_lock_);
  if (auto found = storages_.findObjectStorage(path)) return found;
  auto accessor = std::make_shared<settings_accessor::IniAccessor>(
      path, settings_accessor::AccessorBase::kRead | settings_accessor::AccessorBase::kWrite);
  // Registered only once constructed, so a constructor that throws leaves no entry and the next
  // call tries again.
  storages_.addObjectStorage(path, accessor);
  return accessor;
}

}  // namespace qel::settings_lite
