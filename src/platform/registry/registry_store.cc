#include "platform/registry/registry_store.h"

#include <locale.h>
#include <sqlite3.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "platform/registry/hardware_description.h"
#include "platform/registry/registry_locations.h"
#include "platform/registry/sqlite.h"
#include "platform/sysinfoapi.h"
#include "platform/unicode.h"
#include "platform/winerror.h"

namespace qel::platform::detail::registry {
namespace {

using sqlite::statement;
using sqlite::statement_cache;
using sqlite::transaction;

// The same tables in the persistent database ("main") and its volatile companion ("vol").
// vals.key is the row id of the key in the same database; vol.keys.parent is a signed key id
// (a volatile key may sit below a persistent one).
constexpr const char* schema = R"(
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

constexpr const char* main_schema = R"(
CREATE TABLE IF NOT EXISTS main.changes(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, folded TEXT NOT NULL, kind INTEGER NOT NULL);
INSERT OR IGNORE INTO main.keys(id, parent, name, path, folded, written) VALUES(1, 0, '', '', '', 0);
)";

// The change log keeps about this many entries; a watcher polls far more often than that.
constexpr std::int64_t change_log_length = 8192;

std::string utf8(std::wstring_view text) { return unicode::wide_to_utf8(text); }
std::wstring wide(const std::string& text) { return unicode::utf8_to_wide(text); }

std::string with_db(std::string sql, std::string_view db) {
  for (std::size_t at; (at = sql.find("{db}")) != std::string::npos;) sql.replace(at, 4, db);
  return sql;
}

constexpr int busy_timeout_ms = 30000;

const char* db_of(key_id id) { return id < 0 ? "vol" : "main"; }
std::int64_t row_of(key_id id) { return id < 0 ? -id : id; }

std::string join(std::wstring_view base, std::wstring_view name) {
  std::wstring path(base);
  if (!path.empty()) path += L'\\';
  path += name;
  return utf8(path);
}

std::wstring parent_of(const std::wstring& folded) {
  const auto at = folded.rfind(L'\\');
  return at == std::wstring::npos ? std::wstring() : folded.substr(0, at);
}

ULONGLONG now() {
  FILETIME time{};
  GetSystemTimeAsFileTime(&time);
  return filetime_to_u64(time);
}

// Rows strictly below `folded`: '\' + 1 is ']', so the range holds exactly the paths that
// start with `folded` + '\'. Below the root (""), every other row.
std::string below_condition() { return "((?1 = '' AND folded <> '') OR (folded > ?1 || '\\' AND folded < ?1 || ']'))"; }

}  // namespace

std::wstring fold_case(std::wstring_view name) {
  static const locale_t unicode_locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::wstring folded(name);
  for (wchar_t& c : folded) {
    if (static_cast<std::uint32_t>(c) < 0x80) {
      // What the locale's mappings give for ASCII, without asking it for each character.
      if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    } else if (unicode_locale != static_cast<locale_t>(nullptr)) {
      c = static_cast<wchar_t>(::towlower_l(::towupper_l(static_cast<wint_t>(c), unicode_locale), unicode_locale));
    }
  }
  return folded;
}

struct hive::connection {
  struct closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  explicit connection(sqlite3* opened) : owner(opened), statements(opened) {}
  std::unique_ptr<sqlite3, closer> owner;  // closed last, after the kept statements
  // One transaction at a time on the shared connection; guards the kept statements too.
  std::mutex lock;
  statement_cache statements;
};

hive::hive(hive_kind kind, const std::string& database, const std::string& volatile_database,
           const std::string& boot_id)
    : kind_(kind) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
  const int rc = sqlite3_open_v2(database.c_str(), &db, flags, nullptr);
  db_ = std::make_unique<connection>(db);
  if (rc != SQLITE_OK) sqlite::fail(db, rc);
  sqlite3_busy_timeout(db, busy_timeout_ms);
  sqlite::switch_to_wal(db, "PRAGMA main.journal_mode=WAL", busy_timeout_ms);
  sqlite::exec(db, "PRAGMA main.synchronous=NORMAL");
  statement(db, "ATTACH DATABASE ?1 AS vol").bind_text(1, volatile_database).run();
  // Unsynchronised before the switch to WAL too: the companion's creation makes no syncs.
  sqlite::exec(db, "PRAGMA vol.synchronous=OFF");
  sqlite::switch_to_wal(db, "PRAGMA vol.journal_mode=WAL", busy_timeout_ms);

  if (ready(db_->statements, boot_id)) return;
  transaction t(db_->statements, transaction::write);
  sqlite::exec(db, with_db(schema, "main").c_str());
  sqlite::exec(db, with_db(schema, "vol").c_str());
  sqlite::exec(db, main_schema);
  // Volatile keys of an earlier boot are gone, as after a reboot.
  statement recorded(db, "SELECT value FROM vol.meta WHERE name = 'boot_id'");
  if (!recorded.step() || recorded.text(0) != boot_id) {
    sqlite::exec(db, "DELETE FROM vol.vals; DELETE FROM vol.keys");
    statement(db, "INSERT OR REPLACE INTO vol.meta(name, value) VALUES('boot_id', ?1)").bind_text(1, boot_id).run();
  }
  t.commit();
}

// Whether both stores hold their tables and the companion belongs to this boot: then opening
// the hive writes nothing and takes no write lock. Each store's tables are made in one
// transaction, the change log last.
bool hive::ready(statement_cache& statements, const std::string& boot_id) {
  sqlite3* db = statements.db();
  transaction t(statements, transaction::read);
  statement tables(db,
                   "SELECT (SELECT count(*) FROM main.sqlite_master WHERE type = 'table' AND name = 'changes') + "
                   "(SELECT count(*) FROM vol.sqlite_master WHERE type = 'table' AND name = 'meta')");
  if (!tables.step() || tables.integer(0) != 2) return false;
  statement recorded(db, "SELECT value FROM vol.meta WHERE name = 'boot_id'");
  return recorded.step() && recorded.text(0) == boot_id;
}

hive::~hive() = default;

namespace {

struct found_key {
  key_id id;
  std::string path;
};

std::optional<found_key> lookup(statement_cache& db, const std::string& folded) {
  for (const char* store : {"main", "vol"}) {
    statement s(db, with_db("SELECT id, path FROM {db}.keys WHERE folded = ?1", store));
    s.bind_text(1, folded);
    if (s.step()) {
      const std::int64_t row = s.integer(0);
      return found_key{store[0] == 'v' ? -row : row, s.text(1)};
    }
  }
  return std::nullopt;
}

bool alive(statement_cache& db, key_id id) {
  statement s(db, with_db("SELECT 1 FROM {db}.keys WHERE id = ?1", db_of(id)));
  return s.bind(1, row_of(id)).step();
}

void require_alive(statement_cache& db, key_id id) {
  if (!alive(db, id)) throw store_error{ERROR_KEY_DELETED, STATUS_KEY_DELETED};
}

void log_change(statement_cache& db, const std::wstring& folded, DWORD kind) {
  statement s(db, "INSERT INTO main.changes(folded, kind) VALUES(?1, ?2)");
  s.bind_text(1, utf8(folded)).bind(2, kind).run();
  const std::int64_t seq = sqlite3_last_insert_rowid(db.db());
  if (seq % 1024 == 0) statement(db, "DELETE FROM main.changes WHERE seq <= ?1").bind(1, seq - change_log_length).run();
}

void touch(statement_cache& db, key_id id) {
  statement(db, with_db("UPDATE {db}.keys SET written = ?2 WHERE id = ?1", db_of(id)))
      .bind(1, row_of(id))
      .bind(2, static_cast<std::int64_t>(now()))
      .run();
}

key_row insert_key(statement_cache& db, const key_row& parent, const std::wstring& name, bool is_volatile) {
  if (!is_volatile && parent.is_volatile())
    throw store_error{ERROR_CHILD_MUST_BE_VOLATILE, STATUS_CHILD_MUST_BE_VOLATILE};
  key_row row;
  row.path = wide(join(parent.path, name));
  row.folded = wide(join(parent.folded, fold_case(name)));
  statement s(db, with_db("INSERT INTO {db}.keys(parent, name, path, folded, written) VALUES(?1, ?2, ?3, ?4, ?5)",
                          is_volatile ? "vol" : "main"));
  s.bind(1, parent.id).bind_text(2, utf8(name)).bind_text(3, utf8(row.path)).bind_text(4, utf8(row.folded));
  s.bind(5, static_cast<std::int64_t>(now())).run();
  const std::int64_t rowid = sqlite3_last_insert_rowid(db.db());
  row.id = is_volatile ? -rowid : rowid;
  touch(db, parent.id);
  log_change(db, parent.folded, change_name);
  return row;
}

void remove_key_row(statement_cache& db, const key_row& key) {
  statement(db, with_db("DELETE FROM {db}.keys WHERE id = ?1", db_of(key.id))).bind(1, row_of(key.id)).run();
  log_change(db, key.folded, change_gone);
  const std::wstring parent = parent_of(key.folded);
  log_change(db, parent, change_name);
  if (const auto found = lookup(db, utf8(parent))) touch(db, found->id);
}

}  // namespace

key_row hive::find(const key_row& base, const std::vector<std::wstring>& components) {
  std::optional<key_row> found = find_existing(base, components);
  if (!found) throw store_error{ERROR_FILE_NOT_FOUND, STATUS_OBJECT_NAME_NOT_FOUND};
  return std::move(*found);
}

std::optional<key_row> hive::find_existing(const key_row& base, const std::vector<std::wstring>& components) {
  std::lock_guard guard(db_->lock);
  transaction t(db_->statements, transaction::read);
  require_alive(db_->statements, base.id);
  if (components.empty()) return base;
  std::wstring path = base.folded;
  for (const auto& c : components) {
    if (!path.empty()) path += L'\\';
    path += fold_case(c);
  }
  // Through UTF-8 once, as the store keeps it (what is not text becomes U+FFFD).
  const std::string folded = utf8(path);
  const auto found = lookup(db_->statements, folded);
  if (!found) return std::nullopt;
  return key_row{found->id, wide(found->path), wide(folded)};
}

key_row hive::create(const key_row& base, const std::vector<std::wstring>& components, bool is_volatile,
                     bool& created) {
  std::lock_guard guard(db_->lock);
  transaction t(db_->statements, transaction::write);
  require_alive(db_->statements, base.id);
  key_row current = base;
  created = false;
  for (const auto& name : components) {
    const std::wstring folded = wide(join(current.folded, fold_case(name)));
    if (const auto found = lookup(db_->statements, utf8(folded))) {
      current = key_row{found->id, wide(found->path), folded};
      created = false;
    } else {
      current = insert_key(db_->statements, current, name, is_volatile);
      created = true;
    }
  }
  t.commit();
  return current;
}

void hive::check_alive(key_id id) {
  std::lock_guard guard(db_->lock);
  require_alive(db_->statements, id);
}

std::optional<value_row> hive::value(key_id id, std::wstring_view name) {
  std::lock_guard guard(db_->lock);
  transaction t(db_->statements, transaction::read);
  require_alive(db_->statements, id);
  statement s(db_->statements,
              with_db("SELECT name, type, data FROM {db}.vals WHERE key = ?1 AND folded = ?2", db_of(id)));
  s.bind(1, row_of(id)).bind_text(2, utf8(fold_case(name)));
  if (!s.step()) return std::nullopt;
  return value_row{wide(s.text(0)), static_cast<DWORD>(s.integer(1)), s.blob(2)};
}

void hive::set_value(const key_row& key, std::wstring_view name, DWORD type, std::string_view data) {
  std::lock_guard guard(db_->lock);
  statement_cache& db = db_->statements;
  transaction t(db, transaction::write);
  require_alive(db, key.id);
  const std::string folded = utf8(fold_case(name));
  // An update keeps the value's first spelling and its place in the enumeration.
  statement update(db,
                   with_db("UPDATE {db}.vals SET type = ?3, data = ?4 WHERE key = ?1 AND folded = ?2", db_of(key.id)));
  update.bind(1, row_of(key.id)).bind_text(2, folded).bind(3, type).bind_blob(4, data);
  if (update.run() == 0) {
    statement insert(
        db, with_db("INSERT INTO {db}.vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)", db_of(key.id)));
    insert.bind(1, row_of(key.id)).bind_text(2, utf8(name)).bind_text(3, folded).bind(4, type).bind_blob(5, data);
    insert.run();
  }
  touch(db, key.id);
  log_change(db, key.folded, change_last_set);
  t.commit();
}

void hive::delete_value(const key_row& key, std::wstring_view name) {
  std::lock_guard guard(db_->lock);
  statement_cache& db = db_->statements;
  transaction t(db, transaction::write);
  require_alive(db, key.id);
  statement s(db, with_db("DELETE FROM {db}.vals WHERE key = ?1 AND folded = ?2", db_of(key.id)));
  if (s.bind(1, row_of(key.id)).bind_text(2, utf8(fold_case(name))).run() == 0)
    throw store_error{ERROR_FILE_NOT_FOUND, STATUS_OBJECT_NAME_NOT_FOUND};
  touch(db, key.id);
  log_change(db, key.folded, change_last_set);
  t.commit();
}

namespace {

// Whether a listing at `index` can continue from the cursor: the next index, or the same again
// (a caller that retries with a larger buffer).
bool continues(const listing_cursor* cursor, DWORD index) {
  return cursor != nullptr && cursor->valid && (index == cursor->index || index == cursor->index + 1);
}

// The first subkey of `parent` in `store` (0 persistent, 1 volatile) with a row id after
// `after` (or at it); the name, time and row id.
bool next_sub_key_in(statement_cache& db, key_id parent, int store, std::int64_t after, bool inclusive, sub_key& found,
                     std::int64_t& row) {
  const std::string sql = std::string("SELECT name, written, id FROM ") + (store == 0 ? "main" : "vol") +
                          ".keys WHERE parent = ?1 " + (store == 0 ? "AND ?1 > 0 " : "") + "AND id " +
                          (inclusive ? ">=" : ">") + " ?2 ORDER BY id LIMIT 1";
  statement s(db, sql);
  if (!s.bind(1, parent).bind(2, after).step()) return false;
  found = sub_key{wide(s.text(0)), static_cast<ULONGLONG>(s.integer(1))};
  row = s.integer(2);
  return true;
}

}  // namespace

// Mended: each index was its own query counting rows from the first (LIMIT 1 OFFSET index),
// so listing n subkeys or values took time quadratic in n. A handle's listing now continues
// from its cursor; other indexes still count from the first.
std::optional<sub_key> hive::sub_key_at(key_id id, DWORD index, listing_cursor* cursor) {
  std::lock_guard guard(db_->lock);
  transaction t(db_->statements, transaction::read);
  require_alive(db_->statements, id);
  sub_key found;
  std::int64_t row = 0;
  int store = 0;
  if (continues(cursor, index)) {
    const bool same = index == cursor->index;
    store = cursor->store;
    bool ok = next_sub_key_in(db_->statements, id, store, cursor->row, same, found, row);
    if (!ok && store == 0) ok = next_sub_key_in(db_->statements, id, store = 1, INT64_MIN, true, found, row);
    if (!ok) {
      cursor->valid = false;
      return std::nullopt;
    }
  } else {
    statement s(db_->statements,
                "SELECT name, written, store, id FROM (SELECT name, written, 0 AS store, id FROM main.keys "
                "WHERE parent = ?1 AND ?1 > 0 UNION ALL SELECT name, written, 1, id FROM vol.keys WHERE parent = ?1) "
                "ORDER BY store, id LIMIT 1 OFFSET ?2");
    if (!s.bind(1, id).bind(2, index).step()) {
      if (cursor) cursor->valid = false;
      return std::nullopt;
    }
    found = sub_key{wide(s.text(0)), static_cast<ULONGLONG>(s.integer(1))};
    store = static_cast<int>(s.integer(2));
    row = s.integer(3);
  }
  if (cursor) *cursor = listing_cursor{index, row, store, true};
  return found;
}

std::optional<value_row> hive::value_at(key_id id, DWORD index, listing_cursor* cursor) {
  std::lock_guard guard(db_->lock);
  transaction t(db_->statements, transaction::read);
  require_alive(db_->statements, id);
  const bool follows = continues(cursor, index);
  const char* sql = !follows                 ? "SELECT id, name, type, data FROM {db}.vals WHERE key = ?1 "
                                               "ORDER BY id LIMIT 1 OFFSET ?2"
                    : index == cursor->index ? "SELECT id, name, type, data FROM {db}.vals WHERE key = ?1 AND id >= ?2 "
                                               "ORDER BY id LIMIT 1"
                                             : "SELECT id, name, type, data FROM {db}.vals WHERE key = ?1 AND id > ?2 "
                                               "ORDER BY id LIMIT 1";
  statement s(db_->statements, with_db(sql, db_of(id)));
  if (!s.bind(1, row_of(id)).bind(2, follows ? cursor->row : static_cast<std::int64_t>(index)).step()) {
    if (cursor) cursor->valid = false;
    return std::nullopt;
  }
  if (cursor) *cursor = listing_cursor{index, s.integer(0), 0, true};
  return value_row{wide(s.text(1)), static_cast<DWORD>(s.integer(2)), s.blob(3)};
}

key_stats hive::stats(key_id id) {
  std::lock_guard guard(db_->lock);
  statement_cache& db = db_->statements;
  transaction t(db, transaction::read);
  require_alive(db, id);
  key_stats result;
  // length() of TEXT counts characters, of a BLOB bytes.
  statement keys(db,
                 "SELECT count(*), coalesce(max(length(name)), 0) FROM (SELECT name FROM main.keys "
                 "WHERE parent = ?1 AND ?1 > 0 UNION ALL SELECT name FROM vol.keys WHERE parent = ?1)");
  keys.bind(1, id).step();
  result.sub_keys = static_cast<DWORD>(keys.integer(0));
  result.max_sub_key_length = static_cast<DWORD>(keys.integer(1));
  statement vals(db, with_db("SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(data)), 0) "
                             "FROM {db}.vals WHERE key = ?1",
                             db_of(id)));
  vals.bind(1, row_of(id)).step();
  result.values = static_cast<DWORD>(vals.integer(0));
  result.max_value_name_length = static_cast<DWORD>(vals.integer(1));
  result.max_value_length = static_cast<DWORD>(vals.integer(2));
  statement written(db, with_db("SELECT written FROM {db}.keys WHERE id = ?1", db_of(id)));
  if (written.bind(1, row_of(id)).step()) result.last_write = static_cast<ULONGLONG>(written.integer(0));
  return result;
}

void hive::delete_subtree(const key_row& key, bool keep_key) {
  std::lock_guard guard(db_->lock);
  statement_cache& db = db_->statements;
  transaction t(db, transaction::write);
  require_alive(db, key.id);
  if (!keep_key && key.id == root_key) throw store_error{ERROR_ACCESS_DENIED, STATUS_CANNOT_DELETE};
  const std::string folded = utf8(key.folded);
  int keys_removed = 0;
  for (const char* store : {"main", "vol"}) {
    const std::string below = below_condition();
    statement(db, with_db("DELETE FROM {db}.vals WHERE key IN (SELECT id FROM {db}.keys WHERE " + below + ")", store))
        .bind_text(1, folded)
        .run();
    keys_removed += statement(db, with_db("DELETE FROM {db}.keys WHERE " + below, store)).bind_text(1, folded).run();
  }
  const int values_removed =
      statement(db, with_db("DELETE FROM {db}.vals WHERE key = ?1", db_of(key.id))).bind(1, row_of(key.id)).run();
  if (keep_key) {
    if (keys_removed > 0) log_change(db, key.folded, change_name | change_gone_below);
    if (values_removed > 0) log_change(db, key.folded, change_last_set);
    touch(db, key.id);
  } else {
    remove_key_row(db, key);
  }
  t.commit();
}

void hive::delete_key(const key_row& key) {
  std::lock_guard guard(db_->lock);
  statement_cache& db = db_->statements;
  transaction t(db, transaction::write);
  require_alive(db, key.id);
  statement children(
      db, "SELECT 1 FROM main.keys WHERE parent = ?1 AND ?1 > 0 UNION ALL SELECT 1 FROM vol.keys WHERE parent = ?1");
  if (key.id == root_key || children.bind(1, key.id).step())
    throw store_error{ERROR_ACCESS_DENIED, STATUS_CANNOT_DELETE};
  statement(db, with_db("DELETE FROM {db}.vals WHERE key = ?1", db_of(key.id))).bind(1, row_of(key.id)).run();
  remove_key_row(db, key);
  t.commit();
}

std::int64_t hive::last_change() {
  std::lock_guard guard(db_->lock);
  statement s(db_->statements, "SELECT coalesce(max(seq), 0) FROM main.changes");
  s.step();
  return s.integer(0);
}

std::vector<change> hive::changes_after(std::int64_t seq) {
  std::lock_guard guard(db_->lock);
  statement s(db_->statements, "SELECT seq, folded, kind FROM main.changes WHERE seq > ?1 ORDER BY seq");
  s.bind(1, seq);
  std::vector<change> result;
  while (s.step()) result.push_back(change{s.integer(0), wide(s.text(1)), static_cast<DWORD>(s.integer(2))});
  return result;
}

std::shared_ptr<hive> hive::open(hive_kind kind) {
  static std::mutex lock;
  static auto* cache = new std::vector<std::pair<std::string, std::shared_ptr<hive>>>;
  static auto* cached_root = new std::string;  // never destroyed, as the cache
  const hive_location where = locate_hive(kind);
  const std::string boot_id = current_boot_id();
  const std::string cache_key = where.database + '\n' + where.volatile_database + '\n' + boot_id;
  std::lock_guard guard(lock);
  // A new QEL_ROOT (each test has its own) retires the connections of the old one; open key
  // handles keep theirs.
  if (where.root != *cached_root) {
    cache->clear();
    *cached_root = where.root;
  }
  for (auto& [k, h] : *cache)
    if (k == cache_key) return h;
  prepare_hive_folders(where);
  auto opened = std::make_shared<hive>(kind, where.database, where.volatile_database, boot_id);
  cache->emplace_back(cache_key, opened);
  if (kind == hive_kind::machine) seed_hardware_description(*opened);
  return opened;
}

}  // namespace qel::platform::detail::registry
