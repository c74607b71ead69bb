/*
 * Finds, makes and drops the accessors of (scheme, location) pairs and sends their changes to one
 * callback. A look-up tries the location storages, then the generic ones, and at last lets the
 * scheme's factory make an accessor, which is entered and set up before it is handed out. The
 * storages lock is the outer one and each table has an inner lock of its own, so the storages lock
 * is taken first. Accessors that are replaced or dropped are released after the storages lock.
 */
#include "settings/storage/storages.h"

#include <mutex>
#include <vector>

#include "log/log_client.h"
#include "root/exceptions.h"
#include "settings/storage/shutdown_lock.h"
#include "settings/storage/storages_test_hook.h"

#define QEL_SITE QEL_LOG_SITE("settings_lt", "5A7E0C41")

namespace qel::settings_lite {

// The pointer is copied while the lock is held, so the accessor stays alive even if its entry is
// removed right afterwards. Null means no entry or an entry with an empty pointer, and callers
// treat both as a miss.
Storages::AccessorPtr Storages::Find(const Table<Table<AccessorPtr>>& table, std::shared_mutex& lock,
                                     std::wstring_view scheme, std::wstring_view location) {
  std::shared_lock guard(lock);
  const auto s = table.find(scheme);
  if (s == table.end()) return nullptr;
  const auto l = s->second.find(location);
  return l == s->second.end() ? nullptr : l->second;
}

Storages::AccessorPtr Storages::FindEither(std::wstring_view scheme, std::wstring_view location) {
  if (auto found = Find(location_, location_lock_, scheme, location)) return found;
  AccessorPtr found = Find(generic_, generic_lock_, scheme, location);
#if QEL_TEST_HOOKS
  if (!found) testing::detail::notify_lookup_miss(scheme, location);
#endif
  return found;
}

Storages::Storages() : link_(settings_accessor::ReportLink<Storages>::Make(this)) {}

Storages::~Storages() { link_->Close(); }

Storages::AccessorPtr Storages::getAccessor(std::wstring_view scheme, std::wstring_view location) {
  return Obtain(scheme, location, false).accessor;
}

Storages::Obtained Storages::getExistingAccessor(std::wstring_view scheme, std::wstring_view location) {
  return Obtain(scheme, location, true);
}

Storages::Obtained Storages::Obtain(std::wstring_view scheme, std::wstring_view location, bool only_existing) {
  {
    // Most look-ups end here, under the shared lock, so that threads using known pairs do not wait
    // for one another.
    ShutdownAwareSharedLock lock(storages_lock_);
    if (auto found = FindEither(scheme, location)) return {found, true};
  }
  AccessorPtr discarded;  // released after the storages lock, as in setFactory
  ShutdownAwareUniqueLock lock(storages_lock_);
  // The shared lock was given up before the exclusive one was taken, and another thread may have
  // made this pair in between. Without the second look there would be two accessors for one store.
  if (auto found = FindEither(scheme, location)) return {found, true};
  GenericAccessorFactory factory;
  {
    std::shared_lock guard(factories_lock_);
    const auto f = factories_.find(scheme);
    if (f != factories_.end()) factory = f->second;
  }
  if (!factory) throw exceptions::error(root::format(L"no accessor for scheme {}", scheme));
  // The factory runs with the storages lock held exclusively, so it must not look up or register
  // storages here itself. It is called through a copy, so the factories lock is already free.
  AccessorPtr accessor = factory(location);
  // Mended: a read of a store that does not exist kept the accessor made for it (an ini file's
  // with a watch of its folder), so requests naming invented stores grew the process for good.
  if (only_existing && accessor && !accessor->StoreExists()) {
    discarded = std::move(accessor);
    return {nullptr, false};
  }
  {
    std::unique_lock guard(generic_lock_);
    // An empty result is entered too; the next look-up takes it for a miss and asks the factory
    // again.
    generic_[std::wstring(scheme)][std::wstring(location)] = accessor;
  }
  // Still under the exclusive lock, so no other look-up can obtain the accessor before its flags
  // and callback are set.
  if (accessor) setupAccessor(accessor, scheme, location);
  log::Stream(log::level::debug, QEL_SITE)
      << "added generic storage for scheme " << scheme << " and location " << location;
  return {accessor, true};
}

#if QEL_TEST_HOOKS
std::size_t Storages::genericStorageCount() {
  std::shared_lock guard(generic_lock_);
  std::size_t count = 0;
  // Entries with an empty pointer count as well.
  for (const auto& scheme : generic_) count += scheme.second.size();
  return count;
}
#endif

// Mended: the callback named the storages themselves, so an accessor that outlived them (a
// caller still held it) and then reported called into freed memory. It goes through the link.
void Storages::setupAccessor(const AccessorPtr& accessor, std::wstring_view scheme, std::wstring_view location) {
  if (!watching_enabled_) accessor->StopWatching();
  if (!notifying_enabled_) accessor->StopNotifying();
  // The callback owns copies of scheme and location, because the views belong to the caller and
  // the accessor may report long after this call.
  accessor->SetChangeCallback(
      [link = link_, scheme = std::wstring(scheme), location = std::wstring(location)](
          settings_accessor::ChangeType type, std::wstring_view section, std::wstring_view key, const Value& value) {
        link->Report([&](Storages& storages) {
          if (!storages.change_callback_) return;
          PropertyPath path;
          path.compose(scheme, location, section, key);
          storages.change_callback_(type, path, value);
        });
      });
}

void Storages::setFactory(std::wstring_view scheme, GenericAccessorFactory factory) {
  Table<AccessorPtr> removed;
  bool had_storages = false;
  {
    ShutdownAwareUniqueLock lock(storages_lock_);
    std::unique_lock guard(generic_lock_);
    const auto s = generic_.find(scheme);
    if (s != generic_.end()) {
      // The scheme's table is emptied by a swap, so the accessors live on in the local table until
      // both locks are released.
      removed.swap(s->second);
      generic_.erase(s);
      had_storages = true;
    }
  }
  if (had_storages) log::Stream(log::level::debug, QEL_SITE) << "storages for scheme " << scheme << " deleted";
  // Released outside the storages lock: an accessor's destructor may wait for a watcher callback
  // that itself needs that lock.
  removed.clear();
  {
    std::unique_lock guard(factories_lock_);
    factories_[std::wstring(scheme)] = std::move(factory);
  }
  log::Stream(log::level::debug, QEL_SITE) << "generic accessor for scheme " << scheme << " set";
}

void Storages::addLocationStorage(std::wstring_view scheme, std::wstring_view location, AccessorPtr accessor) {
  AccessorPtr replaced;
  {
    ShutdownAwareUniqueLock lock(storages_lock_);
    std::unique_lock guard(location_lock_);
    AccessorPtr& slot = location_[std::wstring(scheme)][std::wstring(location)];
    // The old accessor moves into the local, so overwriting the slot destroys nothing while the
    // locks are held.
    replaced = std::exchange(slot, accessor);
  }
  replaced.reset();  // outside the storages lock, as in setFactory
  if (accessor) setupAccessor(accessor, scheme, location);
  log::Stream(log::level::debug, QEL_SITE)
      << "added location storage for scheme " << scheme << " and location " << location;
}

void Storages::removeLocationStorage(std::wstring_view scheme, std::wstring_view location) {
  AccessorPtr removed;
  {
    ShutdownAwareUniqueLock lock(storages_lock_);
    std::unique_lock guard(location_lock_);
    const auto s = location_.find(scheme);
    if (s != location_.end()) {
      const auto l = s->second.find(location);
      if (l != s->second.end()) {
        // Moved out before the erase; the accessor is released when the function returns, after
        // the locks.
        removed = std::move(l->second);
        s->second.erase(l);
      }
    }
  }
  log::Stream(log::level::debug, QEL_SITE)
      << "removed location storage for scheme " << scheme << " and location " << location;
}

void Storages::addObjectStorage(std::wstring_view name, AccessorPtr accessor) {
  AccessorPtr replaced;
  {
    std::unique_lock guard(objects_lock_);
    replaced = std::exchange(objects_[std::wstring(name)], accessor);
  }
  replaced.reset();
  // Object storages have no scheme and location to report under, so only the two flags are applied
  // and no change callback is set.
  if (accessor && !watching_enabled_) accessor->StopWatching();
  if (accessor && !notifying_enabled_) accessor->StopNotifying();
  log::Stream(log::level::debug, QEL_SITE) << "added storage for object " << name;
}

Storages::AccessorPtr Storages::findObjectStorage(std::wstring_view name) {
  std::shared_lock guard(objects_lock_);
  const auto found = objects_.find(std::wstring(name));
  return found == objects_.end() ? nullptr : found->second;
}

void Storages::stopWatching(int which) {
  // Values of which other than 0 and 1 leave the accessor as it is, and empty entries are passed
  // over.
  const auto stop = [which](const AccessorPtr& accessor) {
    if (!accessor) return;
    if (which == 0) accessor->StopWatching();
    if (which == 1) accessor->StopNotifying();
  };
  {
    ShutdownAwareSharedLock lock(storages_lock_);
    for (auto* table : {&location_, &generic_}) {
      // Each table is walked under its own inner lock, chosen by comparing addresses.
      std::shared_lock guard(table == &location_ ? location_lock_ : generic_lock_);
      for (const auto& scheme : *table)
        for (const auto& entry : scheme.second) stop(entry.second);
    }
  }
  std::shared_lock guard(objects_lock_);
  for (const auto& entry : objects_) stop(entry.second);
}

}  // namespace qel::settings_lite
