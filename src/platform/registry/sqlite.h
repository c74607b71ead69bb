// Private to the platform layer: a thin layer over SQLite for the registry store. Failures are
// thrown as registry::store_error with the Windows error that fits the SQLite result.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/windef.h"

namespace qel::platform::detail::sqlite {

// The Windows error for a failing SQLite result (busy 170, full 112, read-only 5, corrupt 1015,
// cannot open from the system errno, anything else 1016).
DWORD status_of(sqlite3* db, int rc);
[[noreturn]] void fail(sqlite3* db, int rc);

// Runs statements that return nothing of interest.
void exec(sqlite3* db, const char* sql);

// Runs a journal-mode switch (`sql`, "PRAGMA <db>.journal_mode=WAL"). A new database's switch
// needs it alone, and SQLite answers busy at once, without the busy handler, while another
// process sets up the same new store: the switch is tried again, after `pause`, until
// `timeout_ms` is over. The pause is the tests' way to act between two tries.
using pause_function = std::function<void(std::chrono::milliseconds)>;
void switch_to_wal(sqlite3* db, const char* sql, int timeout_ms, const pause_function& pause = {});

// The virtual-machine steps of every statement finished so far in this process, and the number
// of statements prepared (the store's work, which the tests read through testing/registry_work.h).
std::uint64_t finished_steps();
std::uint64_t prepared_statements();

// The statements of one connection, each SQL text prepared once and kept for the next use
// (preparing one costs more than most of the store's look-ups run). A kept statement reads
// what other processes committed since its last use like a new one: SQLite prepares it again
// by itself when another connection changed the schema, and a statement given back is reset,
// which ends its read as finalizing did. Used by one thread at a time (the connection's lock).
class statement_cache {
 public:
  explicit statement_cache(sqlite3* db) : db_(db) {}
  ~statement_cache();
  statement_cache(const statement_cache&) = delete;
  statement_cache& operator=(const statement_cache&) = delete;
  sqlite3* db() const { return db_; }

 private:
  friend class statement;
  struct kept {
    sqlite3_stmt* statement = nullptr;
    bool in_use = false;
  };
  // The store's texts are the code's own, a few dozen; past this many, statements are not kept.
  static constexpr std::size_t max_kept = 128;
  sqlite3* db_;
  std::unordered_map<std::string, kept> kept_;
};

class statement {
 public:
  // A statement of its own, finalized at the end.
  statement(sqlite3* db, std::string_view sql);
  // The cache's statement for `sql`, given back at the end; one of its own while that one is
  // in use.
  statement(statement_cache& cache, std::string_view sql);
  ~statement();
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;

  statement& bind(int index, std::int64_t value);
  statement& bind_text(int index, std::string_view value);
  statement& bind_blob(int index, std::string_view value);
  // True while a row is available.
  bool step();
  // Runs to completion; the number of rows changed.
  int run();

  std::int64_t integer(int column) const;
  std::string text(int column) const;
  std::string blob(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
  bool* in_use_ = nullptr;  // the cache's flag when the statement is borrowed from it
};

// A transaction that rolls back unless committed. Writers begin IMMEDIATE so that two processes
// never both hold a read lock that each must upgrade (which SQLite can only fail).
class transaction {
 public:
  enum kind { read, write };
  transaction(statement_cache& statements, kind k);
  ~transaction();
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;
  void commit();

 private:
  statement_cache& statements_;
  bool open_ = true;
};

}  // namespace qel::platform::detail::sqlite
