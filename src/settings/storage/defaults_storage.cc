/*
 * Keeps default values in a hash map behind a shared mutex. Each lookup or change first passes its
 * path through the installed key function, before taking the lock, and then works on the map under
 * it.
 */
#include "settings/storage/defaults_storage.h"

#include "settings/property_error.h"
#include "settings/storage/shutdown_lock.h"

namespace qel::settings_lite {

void DefaultsStorage::SetKeyFunction(KeyFunction key) { key_ = std::move(key); }

PropertyPath DefaultsStorage::Key(const PropertyPath& path) const { return key_ ? key_(path) : path; }

std::optional<Value> DefaultsStorage::Find(const PropertyPath& path) const {
  const PropertyPath key = Key(path);
  ShutdownAwareSharedLock lock(lock_);
  const auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  // The copy is made while the shared lock is still held, so a concurrent Set can't replace the
  // value halfway through.
  return found->second;
}

bool DefaultsStorage::Set(const PropertyPath& path, Value value) {
  PropertyPath key = Key(path);
  // Set here, as in AddOnce, whatever marker the caller passed in.
  value.is_default = true;
  ShutdownAwareUniqueLock lock(lock_);
  const auto found = values_.find(key);
  if (found == values_.end()) {
    values_.emplace(std::move(key), std::move(value));
    return true;
  }
  found->second = std::move(value);
  return false;
}

void DefaultsStorage::AddOnce(const PropertyPath& path, Value value) {
  PropertyPath key = Key(path);
  value.is_default = true;
  ShutdownAwareUniqueLock lock(lock_);
  // emplace reports false in second when the key is already there.
  if (!values_.emplace(std::move(key), std::move(value)).second)
    throw exceptions::property_error("attempted to add a default twice");
}

bool DefaultsStorage::Remove(const PropertyPath& path) {
  const PropertyPath key = Key(path);
  ShutdownAwareUniqueLock lock(lock_);
  return values_.erase(key) != 0;
}

}  // namespace qel::settings_lite
