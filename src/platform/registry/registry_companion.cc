#include "platform/registry/registry_companion.h"

#include <string_view>

#include "platform/registry/registry_locations.h"
#include "platform/unicode.h"

namespace qel::platform::detail::registry {
namespace {

using sqlite::statement;
using sqlite::statement_cache;
using sqlite::transaction;

// The machine hive's HARDWARE (folded), where its hardware description lives.
constexpr std::string_view hardware_root = "hardware";

bool at_or_below(std::string_view path, std::string_view root) {
  return path == root ||
         (path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '\\');
}

// Whether the attached companion has its tables and belongs to this boot: then attaching it
// writes nothing.
bool companion_ready(statement_cache& db, const std::string& boot_id) {
  transaction t(db, transaction::read);
  statement tables(db, "SELECT count(*) FROM vol.sqlite_master WHERE type = 'table' AND name = 'meta'");
  if (!tables.step() || tables.integer(0) != 1) return false;
  statement recorded(db, "SELECT value FROM vol.meta WHERE name = 'boot_id'");
  return recorded.step() && recorded.text(0) == boot_id;
}

void set_up_companion(statement_cache& db, const std::string& boot_id) {
  transaction t(db, transaction::write);
  sqlite::exec(db.db(), with_db(store_schema, "vol").c_str());
  // Volatile keys of an earlier boot are gone, as after a reboot.
  statement recorded(db, "SELECT value FROM vol.meta WHERE name = 'boot_id'");
  if (!recorded.step() || recorded.text(0) != boot_id) {
    sqlite::exec(db.db(), "DELETE FROM vol.vals; DELETE FROM vol.keys");
    statement(db, "INSERT OR REPLACE INTO vol.meta(name, value) VALUES('boot_id', ?1)").bind_text(1, boot_id).run();
  }
  t.commit();
}

}  // namespace

std::string with_db(std::string sql, std::string_view db) {
  for (std::size_t at; (at = sql.find("{db}")) != std::string::npos;) sql.replace(at, 4, db);
  return sql;
}

// The same tables in the persistent database ("main") and its volatile companion ("vol").
// vals.key is the row id of the key in the same database; vol.keys.parent is a signed key id
// (a volatile key may sit below a persistent one).
const char* const store_schema = R"(
CREATE TABLE IF NOT EXISTS {db}.keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, name TEXT NOT NULL,
  path TEXT NOT NULL, folded TEXT NOT NULL UNIQUE, written INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS {db}.keys_by_parent ON keys(parent, id);
CREATE TABLE IF NOT EXISTS {db}.vals(
  id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL, name TEXT NOT NULL,
  folded TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, folded));
CREATE INDEX IF NOT EXISTS {db}.vals_by_key ON vals(key, id);
CREATE TABLE IF NOT EXISTS {db}.meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);
)";

// volatile_roots: the volatile keys whose parent is persistent, with the boot they were made
// under. The change log comes last: a store that has it is set up.
const char* const persistent_schema = R"(
CREATE TABLE IF NOT EXISTS main.volatile_roots(
  boot TEXT NOT NULL, folded TEXT NOT NULL, parent INTEGER NOT NULL, PRIMARY KEY(boot, folded)) WITHOUT ROWID;
INSERT OR IGNORE INTO main.keys(id, parent, name, path, folded, written) VALUES(1, 0, '', '', '', 0);
CREATE TABLE IF NOT EXISTS main.changes(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, folded TEXT NOT NULL, kind INTEGER NOT NULL);
)";

bool is_hardware_path(hive_kind kind, std::string_view folded) {
  return kind == hive_kind::machine && at_or_below(folded, hardware_root);
}

bool companion_may_hold_key(statement_cache& db, const volatile_companion& companion, const std::string& folded) {
  if (companion.attached) return true;
  if (is_hardware_path(companion.kind, folded)) throw companion_needed{};
  // '\' + 1 is ']': the range holds exactly the paths that start with the root's path + '\'.
  statement s(db,
              "SELECT 1 FROM main.volatile_roots WHERE boot = ?1 AND "
              "(folded = ?2 OR (?2 > folded || '\\' AND ?2 < folded || ']')) LIMIT 1");
  if (s.bind_text(1, companion.boot_id).bind_text(2, folded).step()) throw companion_needed{};
  return false;
}

bool companion_may_hold_children(statement_cache& db, const volatile_companion& companion, key_id parent) {
  if (companion.attached) return true;
  if (parent < 0 || (companion.kind == hive_kind::machine && parent == root_key)) throw companion_needed{};
  statement s(db, "SELECT 1 FROM main.volatile_roots WHERE boot = ?1 AND parent = ?2 LIMIT 1");
  if (s.bind_text(1, companion.boot_id).bind(2, parent).step()) throw companion_needed{};
  return false;
}

void require_companion(const volatile_companion& companion) {
  if (!companion.attached) throw companion_needed{};
}

void record_volatile_root(statement_cache& db, const volatile_companion& companion, const key_row& key, key_id parent) {
  statement(db, "DELETE FROM main.volatile_roots WHERE boot <> ?1").bind_text(1, companion.boot_id).run();
  statement(db, "INSERT OR IGNORE INTO main.volatile_roots(boot, folded, parent) VALUES(?1, ?2, ?3)")
      .bind_text(1, companion.boot_id)
      .bind_text(2, unicode::wide_to_utf8(key.folded))
      .bind(3, parent)
      .run();
}

void record_existing_volatile_roots(statement_cache& db, const volatile_companion& companion) {
  statement(db,
            "INSERT OR IGNORE INTO main.volatile_roots(boot, folded, parent) "
            "SELECT ?1, folded, parent FROM vol.keys WHERE parent > 0")
      .bind_text(1, companion.boot_id)
      .run();
}

void attach_companion(hive_connection& connection) {
  volatile_companion& companion = connection.companion;
  statement_cache& db = connection.statements;
  prepare_companion_folder(companion.database);
  statement(db, "ATTACH DATABASE ?1 AS vol").bind_text(1, companion.database).run();
  try {
    // Unsynchronised before the switch to WAL too: the companion's creation makes no syncs.
    sqlite::exec(db.db(), "PRAGMA vol.synchronous=OFF");
    sqlite::switch_to_wal(db.db(), "PRAGMA vol.journal_mode=WAL", busy_timeout_ms);
    if (!companion_ready(db, companion.boot_id)) set_up_companion(db, companion.boot_id);
  } catch (...) {
    sqlite3_exec(db.db(), "DETACH DATABASE vol", nullptr, nullptr, nullptr);
    throw;
  }
  companion.attached = true;
}

}  // namespace qel::platform::detail::registry
