// Private to the platform layer: a hive's connection and its volatile companion store.
//
// The companion is attached only when an operation may find something in it: opening it costs
// as much as opening the persistent store (its file, its write-ahead log, its schema), and most
// processes never read a volatile key. To know without opening it, the persistent store records
// each volatile root, a volatile key whose parent is persistent, with the boot identifier it was
// made under (every volatile key lies at or below a root: a persistent key cannot sit below a
// volatile one). A key missing from the persistent store, or the subkeys of a persistent key,
// are looked for in the companion only when a root of this boot covers them. The machine hive's
// HARDWARE is covered from the start: its hardware description is written into the companion
// when the companion is first attached under a boot.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/registry/registry_store.h"
#include "platform/registry/sqlite.h"

namespace qel::platform::detail::registry {

// The companion of one connection; under the connection's lock.
struct volatile_companion {
  hive_kind kind = hive_kind::machine;
  std::string database;
  std::string boot_id;
  bool attached = false;
};

struct hive_connection {
  struct closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  hive_connection(sqlite3* opened, volatile_companion volatile_store)
      : owner(opened), statements(opened), companion(std::move(volatile_store)) {}
  std::unique_ptr<sqlite3, closer> owner;  // closed last, after the kept statements
  // One transaction at a time on the shared connection; guards the kept statements and the
  // companion. Recursive: attaching the machine hive's companion writes the hardware
  // description through the hive's own operations.
  std::recursive_mutex lock;
  sqlite::statement_cache statements;
  volatile_companion companion;
};

// Thrown inside an operation when the companion must be attached first (SQLite attaches no
// database inside a transaction): the operation's transaction rolls back, the companion is
// attached, and the operation runs again.
struct companion_needed {};

// How long a statement waits for another process's lock on either store.
inline constexpr int busy_timeout_ms = 30000;

// `sql` with each "{db}" replaced by the store's name (main or vol).
std::string with_db(std::string sql, std::string_view db);

// The tables of one store ({db}: main or vol), and the persistent store's own.
extern const char* const store_schema;
extern const char* const persistent_schema;

// Whether `folded` (a key path, UTF-8, case-folded) lies in the machine hive's HARDWARE, which the
// companion holds from its first attach on.
bool is_hardware_path(hive_kind kind, std::string_view folded);

// Whether a look-up of `folded` (a key path, UTF-8, case-folded) must ask the companion too:
// true when it is attached; companion_needed when a volatile key may lie there; else false.
bool companion_may_hold_key(sqlite::statement_cache& db, const volatile_companion& companion,
                            const std::string& folded);
// The same for the subkeys of the persistent key `parent`.
bool companion_may_hold_children(sqlite::statement_cache& db, const volatile_companion& companion, key_id parent);
// companion_needed unless the companion is attached.
void require_companion(const volatile_companion& companion);

// Records `key` (volatile, below a persistent parent) as a root of this boot, and forgets the
// roots of other boots. Inside the write transaction that creates the key.
void record_volatile_root(sqlite::statement_cache& db, const volatile_companion& companion, const key_row& key,
                          key_id parent);
// The roots of the companion's keys of this boot, for a persistent store that has no record of
// them yet (made by an earlier version). Inside a write transaction, with the companion attached.
void record_existing_volatile_roots(sqlite::statement_cache& db, const volatile_companion& companion);

// Attaches the companion (its folder made first), switches it to WAL, and sets it up for this
// boot: its tables made, the keys of another boot removed. Outside any transaction; on failure
// the companion stays detached and the next operation that needs it tries again.
void attach_companion(hive_connection& connection);

}  // namespace qel::platform::detail::registry
