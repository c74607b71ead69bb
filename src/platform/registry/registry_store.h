// Private to the platform layer: the registry's persistent store.
//
// One SQLite database per hive (machine and users hives under QEL_ROOT/var/lib/qel/registry/,
// the user hive under the user's data folder), with a companion database for the hive's
// volatile keys under the runtime folder, attached to the same connection when an operation
// may find something in it (registry_companion.h) and tagged with the boot identifier: a
// companion written under another boot is emptied when it is attached. WAL mode, a busy
// time-out and one transaction per change let several processes share a hive; what a process
// wrote is folded into the database files when it exits, so that the next process to open the
// hive has no write-ahead log to read.
//
// Keys are rows with their first spelling and their case-folded path from the hive's root; key
// ids are positive in the persistent store and negative in the volatile one, and never reused,
// so a handle whose key was deleted (and perhaps created again) answers 1018. Every change is
// appended to a change log that the watcher of RegNotifyChangeKeyValue reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windef.h"

namespace qel::platform::detail::sqlite {
class statement_cache;
}  // namespace qel::platform::detail::sqlite

namespace qel::platform::detail::registry {

struct hive_connection;

// Thrown inside the store; the registry functions return `code` (the native functions return
// `native` when it is set).
struct store_error {
  DWORD code;
  NTSTATUS native = 0;
};

enum class hive_kind { machine, users, user };

using key_id = std::int64_t;
inline constexpr key_id root_key = 1;
// A key of the machine hive that a predefined key stands for (HKEY_CLASSES_ROOT) and that is not
// made yet: its row holds the path, and the first write through it makes it. No stored key has
// this id.
inline constexpr key_id pending_key = 0;

struct key_row {
  key_id id = root_key;
  std::wstring path;    // from the hive's root, as first spelled; "" for the root
  std::wstring folded;  // the same, case-folded: the key's identity
  bool is_volatile() const { return id < 0; }
};

struct value_row {
  std::wstring name;
  DWORD type = 0;
  std::string data;
};

struct sub_key {
  std::wstring name;
  ULONGLONG last_write = 0;  // FILETIME ticks
};

// Where a listing of a key's subkeys or values stands (kept per open key): the next index,
// or the same one again, continues from the row last returned instead of counting rows from
// the first, so that a whole listing is linear in its length.
struct listing_cursor {
  DWORD index = 0;
  std::int64_t row = 0;  // the row id returned at `index`
  int store = 0;         // subkeys: 0 persistent, 1 volatile
  bool valid = false;
};

struct key_stats {
  DWORD sub_keys = 0;
  DWORD max_sub_key_length = 0;
  DWORD values = 0;
  DWORD max_value_name_length = 0;
  DWORD max_value_length = 0;
  ULONGLONG last_write = 0;  // FILETIME ticks
};

// Kinds of the change log: the notification filter bits, and two of the store's own.
inline constexpr DWORD change_name = 0x1;          // a subkey of the key was created or deleted
inline constexpr DWORD change_last_set = 0x4;      // a value of the key was set or deleted
inline constexpr DWORD change_gone = 0x100;        // the key and everything below it were deleted
inline constexpr DWORD change_gone_below = 0x200;  // everything below the key was deleted

struct change {
  std::int64_t seq = 0;
  std::wstring folded;
  DWORD kind = 0;
};

// Unicode simple case folding (through the C.UTF-8 locale's mappings, upper then lower, so that
// all case variants of a letter meet); ASCII only when that locale is missing.
std::wstring fold_case(std::wstring_view name);

// A hive's stores are opened when an operation first needs them. While the persistent store does
// not exist, reads answer as for a store that holds the root alone, and only a write (or a read of
// the machine hive's hardware description, which is written on demand) makes it: a process that
// only reads never makes a store, nor its folders.
class hive {
 public:
  // The hive of the current QEL_ROOT and boot identifier, shared by the process. Opens nothing.
  static std::shared_ptr<hive> open(hive_kind kind);

  hive(hive_kind kind, std::string database, std::string volatile_database, std::string boot_id);
  ~hive();
  hive(const hive&) = delete;
  hive& operator=(const hive&) = delete;

  hive_kind kind() const { return kind_; }

  // The key below `base` (no components: `base` itself). 2 when missing, 1018 when `base` is gone.
  key_row find(const key_row& base, const std::vector<std::wstring>& components);
  // The same, nothing when the key is missing (a frequent answer, given without an exception).
  std::optional<key_row> find_existing(const key_row& base, const std::vector<std::wstring>& components);
  // Creates what is missing; `created` tells whether the last key is new. 1021 for a persistent
  // key below a volatile one.
  key_row create(const key_row& base, const std::vector<std::wstring>& components, bool is_volatile, bool& created);
  // 1018 when the key is gone.
  void check_alive(key_id id);

  std::optional<value_row> value(key_id id, std::wstring_view name);
  void set_value(const key_row& key, std::wstring_view name, DWORD type, std::string_view data);
  // 2 when the value does not exist.
  void delete_value(const key_row& key, std::wstring_view name);

  // Subkeys in creation order, persistent ones first; nothing past the end.
  // `cursor` (optional) is where the handle's listing stands; it is updated.
  std::optional<sub_key> sub_key_at(key_id id, DWORD index, listing_cursor* cursor = nullptr);
  std::optional<value_row> value_at(key_id id, DWORD index, listing_cursor* cursor = nullptr);
  key_stats stats(key_id id);

  // Removes every subkey and value of the key, and the key itself unless keep_key.
  void delete_subtree(const key_row& key, bool keep_key);
  // Removes a key that has no subkeys (5 / STATUS_CANNOT_DELETE otherwise, and for the root).
  void delete_key(const key_row& key);

  std::int64_t last_change();
  std::vector<change> changes_after(std::int64_t seq);

  // When this connection changed either store: a checkpoint that truncates the write-ahead
  // logs, given up at once when another process reads or writes the hive. At process exit.
  void checkpoint_if_written() noexcept;

 private:
  // The connection, opened on first need; null while the persistent store does not exist and
  // `make` is false.
  hive_connection* store(bool make);
  void open_store();
  template <typename Absent, typename Operation>
  auto run(bool make, Absent&& absent, Operation&& operation);

  const hive_kind kind_;
  const std::string database_;
  const std::string volatile_database_;
  const std::string boot_id_;
  std::mutex open_lock_;                 // guards the opening
  std::unique_ptr<hive_connection> db_;  // set once, under open_lock_
  std::atomic<hive_connection*> open_{nullptr};
};

}  // namespace qel::platform::detail::registry
