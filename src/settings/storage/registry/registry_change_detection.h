// What changed below a registry store's key. The store's watch thread says which key changed
// (the registry tells no more); the change detection keeps a snapshot of the tree (each key's
// value names with a hash of each value's data), diffs a changed key against it and hands the
// change records to the store. The store feeds it its own writes and deletions, so that they
// are not reported a second time.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/winreg.h"
#include "root/stack_string.h"
#include "settings/storage/accessors/accessor.h"

namespace qel::settings_accessor {

using ChangeRecords = std::vector<Change::Record>;

// Paths are relative to the store key, "\" between levels, the store key itself "". A key
// handed over is open (query, enumerate, notify) and held by the caller. The watch thread is the
// only caller.
class registry_change_observer_intf {
 public:
  virtual ~registry_change_observer_intf() = default;
  // The store key was (re)opened for a new build of the watch: take the snapshot; nothing is
  // reported.
  virtual void on_root_key(platform::HKEY key) = 0;
  // The values of the key at path changed.
  virtual void on_value_changed(std::wstring_view path, platform::HKEY key) = 0;
  // A new key at path: its values and those of its subkeys are new.
  virtual void on_key_added(std::wstring_view path, platform::HKEY key) = 0;
  // The key at path and everything below it are gone.
  virtual void on_key_removed(std::wstring_view path) = 0;
};

// Only values of the types 1, 3, 4, 7 and 11 take part; others are invisible. Names and paths
// compare exactly (case-sensitive). Every operation holds the snapshot lock for its whole run,
// the callback included: the callback must not call back into it.
class registry_value_change_detection final : public registry_change_observer_intf {
 public:
  using change_callback = std::function<void(const ChangeRecords&)>;

  explicit registry_value_change_detection(change_callback callback) : callback_(std::move(callback)) {}

  // Replaces the snapshot with the tree below the key.
  void on_root_key(platform::HKEY key) override;
  void on_value_changed(std::wstring_view path, platform::HKEY key) override;
  void on_key_added(std::wstring_view path, platform::HKEY key) override;
  void on_key_removed(std::wstring_view path) override;

  // The store's own changes (sections with "/" between levels) go into the snapshot, so that
  // the watch does not report them again; nothing is reported.
  void record_own_changes(const ChangeRecords& records);

 private:
  struct value_data {
    root::stack_wstring<16> name;  // 64 bytes in the object: most names need no allocation
    std::uint64_t hash = 0;
  };
  struct key_data {
    std::wstring path;
    std::vector<value_data> values;  // sorted by name
  };

  // The entry of exactly that path, or null.
  key_data* find(std::wstring_view path);
  // The entry of that path, inserted at its place when missing.
  std::size_t insert(std::wstring_view path);
  void load_key(const std::wstring& path, platform::HKEY key, ChangeRecords* records);
  // False when the values could not all be read (one vanished in between): nothing compared.
  bool compare_key(std::size_t entry, platform::HKEY key, ChangeRecords* records);
  void distribute_changes(const ChangeRecords& records);

  std::mutex snapshot_lock_;
  std::vector<key_data> keys_;  // sorted by path
  change_callback callback_;
};

}  // namespace qel::settings_accessor
