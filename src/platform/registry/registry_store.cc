/*
 * Keeps a registry hive in SQLite: persistent keys in the database "main", volatile ones in the
 * attached companion "vol", told apart by the sign of the key id. The hive methods answer for
 * pending keys first, which have a path but no row, and then go through hive::run, which finds the
 * store, takes the connection's lock and may run the operation a second time. Most operations open
 * a transaction, check that the key still exists and then work by row id or case-folded path.
 * Changes to keys and values also stamp the written time and add to main.changes, the log that
 * last_change and changes_after read.
 */
#include "platform/registry/registry_store.h"

#include <locale.h>
#include <sqlite3.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "platform/registry/hardware_description.h"
#include "platform/registry/registry_companion.h"
#include "platform/registry/registry_keys.h"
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

// The change log keeps about this many entries; a watcher polls far more often than that.
constexpr std::int64_t change_log_length = 8192;

std::string utf8(std::wstring_view text) { return unicode::wide_to_utf8(text); }
std::wstring wide(const std::string& text) { return unicode::utf8_to_wide(text); }

// Both databases number their rows from their own sequence, so the sign is what keeps ids apart:
// id 7 is row 7 of main, id -7 is row 7 of vol. A row id read from vol has to be negated before it
// is used as a key_id.
const char* db_of(key_id id) { return id < 0 ? "vol" : "main"; }
std::int64_t row_of(key_id id) { return id < 0 ? -id : id; }

// An empty base is the hive's root and adds no separator, so stored paths never begin with '\': ""
// and "Software" give "Software", and "Software" and "Foo" give "Software\Foo".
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

namespace {

// Loaded for the first name beyond ASCII: most processes never need it, and loading it reads
// the locale's files.
locale_t unicode_locale() {
  // Initialised once even when several threads arrive together, and kept for the life of the
  // process. If the locale cannot be loaded the result is null, and fold_case then leaves
  // characters beyond ASCII as they are.
  static const locale_t loaded = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loaded;
}

}  // namespace

// Folds character by character, so the length stays the same. The result is stored in the folded
// columns and compared there byte for byte; a change to the mapping would leave existing rows
// unreachable under their own names.
std::wstring fold_case(std::wstring_view name) {
  std::wstring folded(name);
  for (wchar_t& c : folded) {
    if (static_cast<std::uint32_t>(c) < 0x80) {
      // What the locale's mappings give for ASCII, without asking it for each character.
      if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    } else if (const locale_t locale = unicode_locale(); locale != static_cast<locale_t>(nullptr)) {
      // Going up and then down merges letters that share one capital: both Greek small sigmas
      // become the capital and then the same small letter, which lowering alone would not do.
      c = static_cast<wchar_t>(::towlower_l(::towupper_l(static_cast<wint_t>(c), locale), locale));
    }
  }
  return folded;
}

// Runs an operation on the stores under the connection's lock. When the persistent store does
// not exist and the operation does not `make` it, `absent` answers (a reader never makes the
// store). When the operation needs the companion, the companion is attached (the machine hive's
// then gets its hardware description) and the operation runs again.
template <typename Absent, typename Operation>
auto hive::run(bool make, Absent&& absent, Operation&& operation) {
  // Null means that the store does not exist and was not to be made. The operation can run twice,
  // so it must set captured results afresh on each run, as create does with `created`, and ask for
  // the companion before it relies on anything it has written.
  hive_connection* connection = store(make);
  if (connection == nullptr) return absent();
  std::lock_guard guard(connection->lock);
  try {
    return operation(*connection);
  } catch (const companion_needed&) {
  }
  // Unwinding has already destroyed the first run's transaction and statements here. The
  // connection's lock is still held through attaching, seeding and the second run, and a
  // companion_needed from that second run is not caught.
  attach_companion(*connection);
  if (kind_ == hive_kind::machine) seed_hardware_description(*this);
  return operation(*connection);
}

namespace {

struct found_key {
  key_id id;
  std::string path;
};

// Expects a full path that is already folded and in UTF-8. The persistent store is asked first,
// and vol is queried only if the companion may hold the key, because its tables cannot be named in
// a statement while it is not attached.
std::optional<found_key> lookup(hive_connection& c, const std::string& folded) {
  statement_cache& db = c.statements;
  for (const char* store : {"main", "vol"}) {
    if (store[0] == 'v' && !companion_may_hold_key(db, c.companion, folded)) break;
    statement s(db, with_db("SELECT id, path FROM {db}.keys WHERE folded = ?1", store));
    s.bind_text(1, folded);
    if (s.step()) {
      const std::int64_t row = s.integer(0);
      return found_key{store[0] == 'v' ? -row : row, s.text(1)};
    }
  }
  return std::nullopt;
}

// A volatile key's id comes from this connection's companion; kept attached from then on.
void require_store_of(const hive_connection& c, key_id id) {
  if (id < 0) require_companion(c.companion);
}

bool alive(hive_connection& c, key_id id) {
  require_store_of(c, id);
  statement s(c.statements, with_db("SELECT 1 FROM {db}.keys WHERE id = ?1", db_of(id)));
  return s.bind(1, row_of(id)).step();
}

// Called inside the operation's transaction, so that the check and the statements after it see the
// same state of the store. It goes by id, so an open key notices its deletion without its path
// being looked up.
void require_alive(hive_connection& c, key_id id) {
  if (!alive(c, id)) throw store_error{ERROR_KEY_DELETED, STATUS_KEY_DELETED};
}

// Changes to volatile keys are logged in main too, which gives both stores one sequence of
// numbers.
void log_change(statement_cache& db, const std::wstring& folded, DWORD kind) {
  statement s(db, "INSERT INTO main.changes(folded, kind) VALUES(?1, ?2)");
  s.bind_text(1, utf8(folded)).bind(2, kind).run();
  const std::int64_t seq = sqlite3_last_insert_rowid(db.db());
  // Trims on every 1024th number only. At seq 10240 it deletes everything up to 2048 and leaves
  // 8192 entries; the log then grows to about 9216 before the next trim. Up to seq 8192 the bound
  // is zero or less and nothing is deleted.
  if (seq % 1024 == 0) statement(db, "DELETE FROM main.changes WHERE seq <= ?1").bind(1, seq - change_log_length).run();
}

void touch(statement_cache& db, key_id id) {
  statement(db, with_db("UPDATE {db}.keys SET written = ?2 WHERE id = ?1", db_of(id)))
      .bind(1, row_of(id))
      .bind(2, static_cast<std::int64_t>(now()))
      .run();
}

// Adds one key below an existing parent and must run inside the caller's write transaction. A
// volatile key may stand below a persistent one but not the reverse, so a main row never has a
// parent in vol.
key_row insert_key(hive_connection& c, const key_row& parent, const std::wstring& name, bool is_volatile) {
  if (!is_volatile && parent.is_volatile())
    throw store_error{ERROR_CHILD_MUST_BE_VOLATILE, STATUS_CHILD_MUST_BE_VOLATILE};
  if (is_volatile) require_companion(c.companion);
  statement_cache& db = c.statements;
  key_row row;
  // The way through UTF-8 and back gives the row the same text that a later read from the store
  // would return, even where the name is not valid text.
  row.path = wide(join(parent.path, name));
  row.folded = wide(join(parent.folded, fold_case(name)));
  statement s(db, with_db("INSERT INTO {db}.keys(parent, name, path, folded, written) VALUES(?1, ?2, ?3, ?4, ?5)",
                          is_volatile ? "vol" : "main"));
  // The parent column holds the signed id, unlike vals.key, which holds a bare row number. A
  // volatile key below persistent key 5 stores 5, and one below volatile key -3 stores -3, so
  // queries for children bind the id itself and not row_of.
  s.bind(1, parent.id).bind_text(2, utf8(name)).bind_text(3, utf8(row.path)).bind_text(4, utf8(row.folded));
  s.bind(5, static_cast<std::int64_t>(now())).run();
  // Read before log_change below, whose own insert replaces the connection's last row id.
  const std::int64_t rowid = sqlite3_last_insert_rowid(db.db());
  row.id = is_volatile ? -rowid : rowid;
  // Only the step from the persistent into the volatile store is recorded. If volatile B\C is made
  // below persistent A, B is recorded and C is not, since its parent is volatile already.
  if (is_volatile && !parent.is_volatile()) record_volatile_root(db, c.companion, row, parent.id);
  touch(db, parent.id);
  log_change(db, parent.folded, change_name);
  return row;
}

// Removes just the key's row, so callers delete its values and everything below it first. The
// parent is found by cutting the folded path, because a key_row carries no parent id.
void remove_key_row(hive_connection& c, const key_row& key) {
  statement_cache& db = c.statements;
  statement(db, with_db("DELETE FROM {db}.keys WHERE id = ?1", db_of(key.id))).bind(1, row_of(key.id)).run();
  log_change(db, key.folded, change_gone);
  const std::wstring parent = parent_of(key.folded);
  log_change(db, parent, change_name);
  if (const auto found = lookup(c, utf8(parent))) touch(db, found->id);
}

}  // namespace

namespace {

std::vector<std::wstring> concatenated(std::vector<std::wstring> first, const std::vector<std::wstring>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Components are appended to the folded base: from the root, {"Software", "Foo"} becomes
// "software\foo". Without components the result is the base's own folded path.
std::string folded_path(const key_row& base, const std::vector<std::wstring>& components) {
  std::wstring path = base.folded;
  for (const auto& c : components) {
    if (!path.empty()) path += L'\\';
    path += fold_case(c);
  }
  // Through UTF-8 once, as the store keeps it (what is not text becomes U+FFFD).
  return utf8(path);
}

// A store that does not exist holds the root and nothing else.
void require_root(key_id id) {
  if (id != root_key && id != pending_key) throw store_error{ERROR_KEY_DELETED, STATUS_KEY_DELETED};
}

}  // namespace

key_row hive::find(const key_row& base, const std::vector<std::wstring>& components) {
  std::optional<key_row> found = find_existing(base, components);
  if (!found) throw store_error{ERROR_FILE_NOT_FOUND, STATUS_OBJECT_NAME_NOT_FOUND};
  return std::move(*found);
}

std::optional<key_row> hive::find_existing(const key_row& base, const std::vector<std::wstring>& components) {
  if (base.id == pending_key && components.empty()) return base;
  // A pending key has no row to start from, so its path is split and searched from the root along
  // with the components: pending "A\B" with {"C"} looks for A, B and C. Without components the
  // pending key itself is the answer.
  if (base.id == pending_key)
    return find_existing(key_row{}, concatenated(split_key_path(base.path.c_str()), components));
  const std::string folded = folded_path(base, components);
  const auto absent = [&]() -> std::optional<key_row> {
    require_root(base.id);
    if (components.empty()) return base;
    return std::nullopt;
  };
  // The hardware description is written into a store that is made for it.
  return run(is_hardware_path(kind_, folded), absent, [&](hive_connection& c) -> std::optional<key_row> {
    transaction t(c.statements, transaction::read);
    require_alive(c, base.id);
    if (components.empty()) return base;
    const auto found = lookup(c, folded);
    if (!found) return std::nullopt;
    // The path keeps the spelling the key was created with, whatever case the caller used; only
    // the folded path comes from the request.
    return key_row{found->id, wide(found->path), wide(folded)};
  });
}

key_row hive::create(const key_row& base, const std::vector<std::wstring>& components, bool is_volatile,
                     bool& created) {
  if (base.id == pending_key) {
    // The key the pending one stands for is persistent, whatever is made below it.
    bool made = false;
    const key_row made_base = create(key_row{}, split_key_path(base.path.c_str()), false, made);
    return create(made_base, components, is_volatile, created);
  }
  // The return type of run is deduced from both callables, so the answer for an absent store has
  // to be a key_row as well.
  return run(
      true, [] { return key_row{}; },
      [&](hive_connection& c) {
        transaction t(c.statements, transaction::write);
        require_alive(c, base.id);
        key_row current = base;
        // Reset here and not before run, because the operation may be repeated. At the end it
        // tells whether the last component was new: with A existing and B missing, A sets false
        // and B sets true. Without components it stays false.
        created = false;
        for (const auto& name : components) {
          const std::wstring folded = wide(join(current.folded, fold_case(name)));
          if (const auto found = lookup(c, utf8(folded))) {
            current = key_row{found->id, wide(found->path), folded};
            created = false;
          } else {
            // The volatile choice applies to missing components only; existing ones stay in the
            // store they are in. All new components share one transaction, so a path is committed
            // as a whole.
            current = insert_key(c, current, name, is_volatile);
            created = true;
          }
        }
        t.commit();
        return current;
      });
}

void hive::check_alive(key_id id) {
  if (id == pending_key) return;
  run(
      false, [&] { require_root(id); }, [&](hive_connection& c) { require_alive(c, id); });
}

std::optional<value_row> hive::value(key_id id, std::wstring_view name) {
  if (id == pending_key) return std::nullopt;
  const auto absent = [&]() -> std::optional<value_row> {
    require_root(id);
    return std::nullopt;
  };
  return run(false, absent, [&](hive_connection& c) -> std::optional<value_row> {
    statement_cache& db = c.statements;
    transaction t(db, transaction::read);
    require_alive(c, id);
    statement s(db, with_db("SELECT name, type, data FROM {db}.vals WHERE key = ?1 AND folded = ?2", db_of(id)));
    // Values live in the same database as their key, so the bare row number is enough to identify
    // it there. An empty name is looked up like any other.
    s.bind(1, row_of(id)).bind_text(2, utf8(fold_case(name)));
    if (!s.step()) return std::nullopt;
    return value_row{wide(s.text(0)), static_cast<DWORD>(s.integer(1)), s.blob(2)};
  });
}

void hive::set_value(const key_row& key, std::wstring_view name, DWORD type, std::string_view data) {
  // The first value written to a pending key makes the key, and any missing parents, persistent.
  // That happens in a transaction of its own, so the key remains even if storing the value then
  // fails.
  if (key.id == pending_key) {
    bool created = false;
    set_value(create(key, {}, false, created), name, type, data);
    return;
  }
  run(
      true, [] {},
      [&](hive_connection& c) {
        statement_cache& db = c.statements;
        transaction t(db, transaction::write);
        require_alive(c, key.id);
        const std::string folded = utf8(fold_case(name));
        // An update keeps the value's first spelling and its place in the enumeration.
        statement update(
            db, with_db("UPDATE {db}.vals SET type = ?3, data = ?4 WHERE key = ?1 AND folded = ?2", db_of(key.id)));
        update.bind(1, row_of(key.id)).bind_text(2, folded).bind(3, type).bind_blob(4, data);
        // No updated row means that the value is new. The update and the insert share one write
        // transaction, so no other writer can add the same name between them.
        if (update.run() == 0) {
          statement insert(db,
                           with_db("INSERT INTO {db}.vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)",
                                   db_of(key.id)));
          insert.bind(1, row_of(key.id)).bind_text(2, utf8(name)).bind_text(3, folded).bind(4, type).bind_blob(5, data);
          insert.run();
        }
        touch(db, key.id);
        log_change(db, key.folded, change_last_set);
        t.commit();
      });
}

void hive::delete_value(const key_row& key, std::wstring_view name) {
  const auto missing = [] { throw store_error{ERROR_FILE_NOT_FOUND, STATUS_OBJECT_NAME_NOT_FOUND}; };
  if (key.id == pending_key) missing();
  run(
      false,
      [&] {
        require_root(key.id);
        missing();
      },
      [&](hive_connection& c) {
        statement_cache& db = c.statements;
        transaction t(db, transaction::write);
        require_alive(c, key.id);
        statement s(db, with_db("DELETE FROM {db}.vals WHERE key = ?1 AND folded = ?2", db_of(key.id)));
        // Thrown before the time stamp and the log entry, so a name that does not exist wakes no
        // watcher and leaves the key's written time alone.
        if (s.bind(1, row_of(key.id)).bind_text(2, utf8(fold_case(name))).run() == 0) missing();
        touch(db, key.id);
        log_change(db, key.folded, change_last_set);
        t.commit();
      });
}

namespace {

// Whether a listing at `index` can continue from the cursor: the next index, or the same again
// (a caller that retries with a larger buffer).
bool continues(const listing_cursor* cursor, DWORD index) {
  // With the cursor at index 4, requests for 4 and 5 continue from it, while 0, 3 or 6 are counted
  // from the first entry.
  return cursor != nullptr && cursor->valid && (index == cursor->index || index == cursor->index + 1);
}

// The first subkey of `parent` in `store` (0 persistent, 1 volatile) with a row id after
// `after` (or at it); the name, time and row id.
bool next_sub_key_in(statement_cache& db, key_id parent, int store, std::int64_t after, bool inclusive, sub_key& found,
                     std::int64_t& row) {
  // Children of a volatile key are found only in vol, so the persistent query yields nothing for a
  // negative parent id. The row id comes back in `row`, for the caller to store in its cursor.
  const std::string sql = std::string("SELECT name, written, id FROM ") + (store == 0 ? "main" : "vol") +
                          ".keys WHERE parent = ?1 " + (store == 0 ? "AND ?1 > 0 " : "") + "AND id " +
                          (inclusive ? ">=" : ">") + " ?2 ORDER BY id LIMIT 1";
  statement s(db, sql);
  if (!s.bind(1, parent).bind(2, after).step()) return false;
  found = sub_key{wide(s.text(0)), static_cast<ULONGLONG>(s.integer(1))};
  row = s.integer(2);
  return true;
}

// The subkey at `index` counted from the first: name, time, store and row id.
bool sub_key_by_offset(statement_cache& db, key_id parent, DWORD index, bool with_companion, sub_key& found, int& store,
                       std::int64_t& row) {
  // The order, persistent rows first and then by row id, has to match the one the cursor follows,
  // or a listing that switches between the two ways would skip or repeat keys. With three
  // persistent and two volatile subkeys, index 3 is the first volatile one.
  const char* sql = with_companion
                        ? "SELECT name, written, store, id FROM (SELECT name, written, 0 AS store, id FROM main.keys "
                          "WHERE parent = ?1 AND ?1 > 0 UNION ALL SELECT name, written, 1, id FROM vol.keys WHERE "
                          "parent = ?1) ORDER BY store, id LIMIT 1 OFFSET ?2"
                        : "SELECT name, written, 0, id FROM main.keys WHERE parent = ?1 AND ?1 > 0 ORDER BY id "
                          "LIMIT 1 OFFSET ?2";
  statement s(db, sql);
  if (!s.bind(1, parent).bind(2, index).step()) return false;
  found = sub_key{wide(s.text(0)), static_cast<ULONGLONG>(s.integer(1))};
  store = static_cast<int>(s.integer(2));
  row = s.integer(3);
  return true;
}

}  // namespace

// Mended: each index was its own query counting rows from the first (LIMIT 1 OFFSET index),
// so listing n subkeys or values took time quadratic in n. A handle's listing now continues
// from its cursor; other indexes still count from the first.
std::optional<sub_key> hive::sub_key_at(key_id id, DWORD index, listing_cursor* cursor) {
  if (id == pending_key) return std::nullopt;
  const auto absent = [&]() -> std::optional<sub_key> {
    require_root(id);
    return std::nullopt;
  };
  // The machine hive's root lists HARDWARE, written into a store made for it.
  return run(kind_ == hive_kind::machine && id == root_key, absent, [&](hive_connection& c) -> std::optional<sub_key> {
    statement_cache& db = c.statements;
    transaction t(db, transaction::read);
    require_alive(c, id);
    const bool with_companion = companion_may_hold_children(db, c.companion, id);
    sub_key found;
    std::int64_t row = 0;
    int store = 0;
    bool ok = false;
    if (continues(cursor, index)) {
      // A repeated index searches from the cursor's row inclusively and finds the same key again;
      // if that key was deleted meanwhile, the next one takes its place.
      const bool same = index == cursor->index;
      store = cursor->store;
      // Continuing by row id also holds up when keys are deleted during a listing. With rows 1 to
      // 10 and the cursor at index 4 (row 5), deleting row 5 and asking for index 5 gives row 6,
      // where counting from the first would give row 7.
      ok = next_sub_key_in(db, id, store, cursor->row, same, found, row);
      // The persistent subkeys are used up, so the listing moves to the first volatile one.
      // `store` is set within the call so that the cursor saved below points into vol.
      if (!ok && store == 0 && with_companion) ok = next_sub_key_in(db, id, store = 1, INT64_MIN, true, found, row);
    } else {
      ok = sub_key_by_offset(db, id, index, with_companion, found, store, row);
    }
    if (!ok) {
      // After the end of the list, or an index beyond it, the next request counts from the first
      // entry again.
      if (cursor) cursor->valid = false;
      return std::nullopt;
    }
    if (cursor) *cursor = listing_cursor{index, row, store, true};
    return found;
  });
}

std::optional<value_row> hive::value_at(key_id id, DWORD index, listing_cursor* cursor) {
  if (id == pending_key) return std::nullopt;
  const auto absent = [&]() -> std::optional<value_row> {
    require_root(id);
    return std::nullopt;
  };
  return run(false, absent, [&](hive_connection& c) -> std::optional<value_row> {
    transaction t(c.statements, transaction::read);
    require_alive(c, id);
    const bool follows = continues(cursor, index);
    // The meaning of ?2 depends on the query chosen: an offset when counting from the first value,
    // otherwise the row id in the cursor, included for a repeated index and excluded for the next.
    const char* sql = !follows ? "SELECT id, name, type, data FROM {db}.vals WHERE key = ?1 "
                                 "ORDER BY id LIMIT 1 OFFSET ?2"
                      : index == cursor->index
                          ? "SELECT id, name, type, data FROM {db}.vals WHERE key = ?1 AND id >= ?2 "
                            "ORDER BY id LIMIT 1"
                          : "SELECT id, name, type, data FROM {db}.vals WHERE key = ?1 AND id > ?2 "
                            "ORDER BY id LIMIT 1";
    statement s(c.statements, with_db(sql, db_of(id)));
    if (!s.bind(1, row_of(id)).bind(2, follows ? cursor->row : static_cast<std::int64_t>(index)).step()) {
      if (cursor) cursor->valid = false;
      return std::nullopt;
    }
    // The cursor's store stays 0 because a key's values all lie in one database, which the key's
    // id already determines.
    if (cursor) *cursor = listing_cursor{index, s.integer(0), 0, true};
    return value_row{wide(s.text(1)), static_cast<DWORD>(s.integer(2)), s.blob(3)};
  });
}

key_stats hive::stats(key_id id) {
  if (id == pending_key) return key_stats{};
  const auto absent = [&] {
    require_root(id);
    return key_stats{};
  };
  return run(kind_ == hive_kind::machine && id == root_key, absent, [&](hive_connection& c) {
    statement_cache& db = c.statements;
    transaction t(db, transaction::read);
    require_alive(c, id);
    key_stats result;
    // length() of TEXT counts characters, of a BLOB bytes.
    statement keys(db, companion_may_hold_children(db, c.companion, id)
                           ? "SELECT count(*), coalesce(max(length(name)), 0) FROM (SELECT name FROM main.keys "
                             "WHERE parent = ?1 AND ?1 > 0 UNION ALL SELECT name FROM vol.keys WHERE parent = ?1)"
                           : "SELECT count(*), coalesce(max(length(name)), 0) FROM main.keys WHERE parent = ?1 AND "
                             "?1 > 0");
    // An aggregate without GROUP BY gives exactly one row even when nothing matches, so the result
    // of step needs no check, and coalesce turns the missing maximum into 0. Only direct subkeys
    // are counted, from both stores.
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
  });
}

// Deleting works on both stores: the companion is attached for it. Below a key that is not made
// yet (or in a store that does not exist) there is nothing to delete.
void hive::delete_subtree(const key_row& key, bool keep_key) {
  if (key.id == pending_key && keep_key) return;
  if (key.id == pending_key) throw store_error{ERROR_ACCESS_DENIED, STATUS_CANNOT_DELETE};
  const auto absent = [&] {
    require_root(key.id);
    if (!keep_key) throw store_error{ERROR_ACCESS_DENIED, STATUS_CANNOT_DELETE};
  };
  run(false, absent, [&](hive_connection& c) {
    // Asked for before the transaction starts, so a repeat for the companion happens before
    // anything is deleted.
    require_companion(c.companion);
    statement_cache& db = c.statements;
    transaction t(db, transaction::write);
    require_alive(c, key.id);
    if (!keep_key && key.id == root_key) throw store_error{ERROR_ACCESS_DENIED, STATUS_CANNOT_DELETE};
    const std::string folded = utf8(key.folded);
    int keys_removed = 0;
    for (const char* store : {"main", "vol"}) {
      // For the key "soft" the range takes in "soft\x" but neither "soft" itself nor "software",
      // whose 'w' sorts after ']'. The key's own values and row therefore need separate statements
      // further down.
      const std::string below = below_condition();
      // Values go before keys, because the subquery finds them through the key rows that the next
      // statement deletes.
      statement(db, with_db("DELETE FROM {db}.vals WHERE key IN (SELECT id FROM {db}.keys WHERE " + below + ")", store))
          .bind_text(1, folded)
          .run();
      keys_removed += statement(db, with_db("DELETE FROM {db}.keys WHERE " + below, store)).bind_text(1, folded).run();
    }
    const int values_removed =
        statement(db, with_db("DELETE FROM {db}.vals WHERE key = ?1", db_of(key.id))).bind(1, row_of(key.id)).run();
    if (keep_key) {
      // One entry on the kept key stands for all the removed keys below it, however many there
      // were. Nothing is logged when nothing was removed, though the written time is still
      // updated.
      if (keys_removed > 0) log_change(db, key.folded, change_name | change_gone_below);
      if (values_removed > 0) log_change(db, key.folded, change_last_set);
      touch(db, key.id);
    } else {
      remove_key_row(c, key);
    }
    t.commit();
  });
}

void hive::delete_key(const key_row& key) {
  const auto refused = [] { throw store_error{ERROR_ACCESS_DENIED, STATUS_CANNOT_DELETE}; };
  if (key.id == pending_key) refused();
  run(
      false,
      [&] {
        require_root(key.id);
        refused();
      },
      [&](hive_connection& c) {
        require_companion(c.companion);
        statement_cache& db = c.statements;
        transaction t(db, transaction::write);
        require_alive(c, key.id);
        // Looks in both stores, as a persistent key can have volatile subkeys. A single child is
        // enough to refuse, and the refusal comes before any row is deleted.
        statement children(db,
                           "SELECT 1 FROM main.keys WHERE parent = ?1 AND ?1 > 0 UNION ALL SELECT 1 FROM vol.keys "
                           "WHERE parent = ?1");
        if (key.id == root_key || children.bind(1, key.id).step()) refused();
        statement(db, with_db("DELETE FROM {db}.vals WHERE key = ?1", db_of(key.id))).bind(1, row_of(key.id)).run();
        remove_key_row(c, key);
        t.commit();
      });
}

// A store that does not exist has logged no change: its log starts at 1 once it is made.
std::int64_t hive::last_change() {
  return run(
      false, [] { return std::int64_t{0}; },
      [](hive_connection& c) {
        // Trimming removes only the oldest entries, so the highest number survives it. An empty
        // log gives 0, which passed to changes_after selects every entry.
        statement s(c.statements, "SELECT coalesce(max(seq), 0) FROM main.changes");
        s.step();
        return s.integer(0);
      });
}

std::vector<change> hive::changes_after(std::int64_t seq) {
  return run(
      false, [] { return std::vector<change>{}; },
      [&](hive_connection& c) {
        // Returns entries oldest first and excludes `seq` itself: after 100, a log holding 98 to
        // 103 gives 101, 102 and 103. Entries already trimmed are not reported, so a caller has to
        // ask again before the log has moved on by its kept length.
        statement s(c.statements, "SELECT seq, folded, kind FROM main.changes WHERE seq > ?1 ORDER BY seq");
        s.bind(1, seq);
        std::vector<change> result;
        while (s.step()) result.push_back(change{s.integer(0), wide(s.text(1)), static_cast<DWORD>(s.integer(2))});
        return result;
      });
}

}  // namespace qel::platform::detail::registry
