// The accessor of one registry store: a store key (a root and a key path below it) that holds
// the settings model. A section is a subkey of the store key ("/" between levels in the model,
// "\" in the registry), a key a value name, a value a registry value of the type its kind maps
// to (registry_values.h). Changes that other programs make below the store key reach the change
// callback through the store's change detection and watch thread, started by the first
// operation after a callback is set.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/winreg.h"
#include "root/registry.h"
#include "settings/storage/accessors/accessor.h"
#include "settings/storage/registry/registry_change_detection.h"
#include "settings/storage/registry/registry_change_watcher.h"

namespace qel::settings_accessor {

class RegistryAccessor final : public AccessorBase {
 public:
  // The root is never closed; "/" in the path becomes "\". Opens nothing, starts no thread.
  RegistryAccessor(platform::HKEY root, std::wstring store_key_path);
  ~RegistryAccessor() override;

  // Nothing for a missing store key, subkey or value; error 50 for a value of another type than
  // 1, 3, 4, 7 or 11. Numbers read back unsigned.
  std::optional<settings_lite::Value> Read(std::wstring_view section, std::wstring_view key) override;
  // Creates the store key and the subkey when missing. Refused kinds: error 50, nothing written.
  void Write(std::wstring_view section, std::wstring_view key, const settings_lite::Value& value) override;
  // The subkey with everything below it; while notifying every value of the tree is reported
  // removed, a key's values before its subkeys.
  void DeleteSection(std::wstring_view section) override;
  // A missing value is no error, and still reported removed while notifying.
  void DeleteKey(std::wstring_view section, std::wstring_view key) override;
  // The value names of the section's subkey, of every type.
  std::vector<std::wstring> Enumerate(std::wstring_view section) override;
  // The store key exists.
  bool StoreExists() override;
  void StopWatching() override;
  void StopNotifying() override;

  platform::HKEY root() const { return root_; }
  // How many keys of the store the watch thread follows (0 before it started).
  std::size_t watchedKeys() const { return watcher_.watchedKeys(); }
  // How long its watch lets signals settle, and handles a stream that never settles.
  std::chrono::milliseconds settleTime() const { return watcher_.settleTime(); }
  std::chrono::milliseconds batchTime() const { return watcher_.batchTime(); }
  const std::wstring& store_key_path() const { return store_key_path_; }

 private:
  // Handles are shared: one replaced after its key was deleted stays open for an operation that
  // still uses it.
  using key_handle = std::shared_ptr<const registry::opened_key>;

  // Null when the store key does not exist.
  key_handle openReadKey();
  key_handle openWriteKey();
  void startWatcherIfNeeded();
  std::optional<settings_lite::Value> readValue(const registry::opened_key& subkey, const std::wstring& name);
  void collectRemovedValues(platform::HKEY store_key, const std::wstring& subkey, ChangeRecords& records);
  [[noreturn]] void failWrite(const registry::exceptions::registry_error& failure, const std::wstring& subkey,
                              const std::wstring& name);
  void logWriteFailure(const std::wstring& subkey, const std::wstring& name, std::int32_t code);
  void onRegistryChanged(const ChangeRecords& records);
  bool listening() const { return notifying() && HasChangeCallback(); }

  std::mutex key_lock_;  // the two handles below
  std::atomic<bool> write_failed_{false};
  const platform::HKEY root_;
  const std::wstring store_key_path_;
  key_handle read_key_;
  key_handle write_key_;
  registry_value_change_detection detection_;
  registry_change_watcher watcher_;  // declared last: it ends before the detection goes
};

}  // namespace qel::settings_accessor
