/*
 * Wraps a SQLite connection in C++ objects whose failures arrive as registry::store_error, the
 * SQLite result being translated to a Windows code on the way. SQL runs through a statement, which
 * either owns its prepared statement or borrows one from the connection's statement_cache and
 * hands it back when destroyed. The cache must therefore outlive the statements made from it, and
 * go before the connection is closed. A transaction sends its BEGIN, COMMIT and ROLLBACK through
 * the same cache.
 */
#include "platform/registry/sqlite.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/detail/posix.h"
#include "platform/registry/registry_store.h"

namespace qel::platform::detail::sqlite {

// Masking with 0xFF drops the extended part of a result, so SQLITE_BUSY_SNAPSHOT (517, 0x205)
// counts as SQLITE_BUSY (5). With a null `db` there is no connection to ask for the system errno.
DWORD status_of(sqlite3* db, int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_CANTOPEN:
      return db ? win32_error_from_errno(sqlite3_system_errno(db), missing_kind::path) : ERROR_CANTOPEN;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

void fail(sqlite3* db, int rc) { throw registry::store_error{status_of(db, rc)}; }

void exec(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(db, rc);
}

// The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms. The deadline is looked at after a failed try,
// so a time-out of 0 still gives one try, and the last pause may overrun the deadline.
void switch_to_wal(sqlite3* db, const char* sql, int timeout_ms, const pause_function& pause) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (int pause_ms = 1;; pause_ms = std::min(2 * pause_ms, 50)) {
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return;
    const bool busy = (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED;
    if (!busy || std::chrono::steady_clock::now() >= deadline) fail(db, rc);
    const std::chrono::milliseconds wait(pause_ms);
    if (pause) {
      pause(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

namespace {
std::atomic<std::uint64_t> g_finished_steps{0};
std::atomic<std::uint64_t> g_prepared_statements{0};

// The length is passed along, so `sql` needs no terminating zero.
sqlite3_stmt* prepare(sqlite3* db, std::string_view sql, unsigned int flags) {
  sqlite3_stmt* prepared = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &prepared, nullptr);
  if (rc != SQLITE_OK) fail(db, rc);
  g_prepared_statements.fetch_add(1, std::memory_order_relaxed);
  return prepared;
}
}  // namespace

std::uint64_t finished_steps() { return g_finished_steps.load(std::memory_order_relaxed); }
std::uint64_t prepared_statements() { return g_prepared_statements.load(std::memory_order_relaxed); }

statement_cache::~statement_cache() {
  for (auto& [sql, kept] : kept_) sqlite3_finalize(kept.statement);
}

statement::statement(sqlite3* db, std::string_view sql) : db_(db), statement_(prepare(db, sql, 0)) {}

statement::statement(statement_cache& cache, std::string_view sql) : db_(cache.db_) {
  std::string key(sql);
  auto found = cache.kept_.find(key);
  // Room is checked before preparing: the 128th text is still kept, a 129th gets a statement of
  // its own below.
  if (found == cache.kept_.end() && cache.kept_.size() < statement_cache::max_kept) {
    sqlite3_stmt* prepared = prepare(db_, sql, SQLITE_PREPARE_PERSISTENT);
    try {
      found = cache.kept_.emplace(std::move(key), statement_cache::kept{prepared, false}).first;
    } catch (...) {
      sqlite3_finalize(prepared);
      throw;
    }
  }
  // A text already in use needs a second statement, since resetting the shared one would end the
  // outer loop's read.
  if (found == cache.kept_.end() || found->second.in_use) {
    statement_ = prepare(db_, sql, 0);
    return;
  }
  statement_ = found->second.statement;
  found->second.in_use = true;
  // The pointer stays valid while the map grows, because unordered_map does not move its elements
  // on a rehash.
  in_use_ = &found->second.in_use;
}

statement::~statement() {
  // The last argument zeroes SQLite's step counter, so a kept statement's next use adds just its
  // own steps.
  g_finished_steps.fetch_add(static_cast<std::uint64_t>(sqlite3_stmt_status(statement_, SQLITE_STMTSTATUS_VM_STEP, 1)),
                             std::memory_order_relaxed);
  if (in_use_ == nullptr) {
    sqlite3_finalize(statement_);
    return;
  }
  // Reset ends the statement's read (and its share of the transaction) as finalizing would.
  sqlite3_reset(statement_);
  // A reset keeps the bindings; without this, a parameter left unbound at the next use would carry
  // the old value.
  sqlite3_clear_bindings(statement_);
  *in_use_ = false;
}

statement& statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(statement_, index, value);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

statement& statement::bind_text(int index, std::string_view value) {
  const int rc = sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

statement& statement::bind_blob(int index, std::string_view value) {
  // A zero-length blob, not NULL, for empty data.
  const int rc =
      sqlite3_bind_blob64(statement_, index, value.empty() ? "" : value.data(), value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

bool statement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, rc);
}

// The count is that of the connection's latest INSERT, UPDATE or DELETE, so it means nothing after
// a BEGIN or a SELECT.
int statement::run() {
  while (step()) {
  }
  return sqlite3_changes(db_);
}

std::int64_t statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::string statement::text(int column) const {
  // The text is fetched before its length, since the fetch may convert the value and change its
  // byte count. NULL reads as an empty string.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))) : std::string();
}

std::string statement::blob(int column) const {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
  return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))) : std::string();
}

// If BEGIN fails, the constructor throws and the destructor does not run, so no ROLLBACK is sent.
transaction::transaction(statement_cache& statements, kind k) : statements_(statements) {
  statement(statements, k == write ? "BEGIN IMMEDIATE" : "BEGIN").run();
}

transaction::~transaction() {
  if (!open_) return;
  try {
    statement(statements_, "ROLLBACK").run();
  } catch (...) {
    // Nobody to tell from here; the next BEGIN on the connection would fail and report it.
  }
}

// The flag is cleared after COMMIT has succeeded; when it throws, the destructor still rolls back.
void transaction::commit() {
  statement(statements_, "COMMIT").run();
  open_ = false;
}

}  // namespace qel::platform::detail::sqlite
