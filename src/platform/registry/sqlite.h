// Private to the platform layer: a thin layer over SQLite for the registry store. Failures are
// thrown as registry::store_error with the Windows error that fits the SQLite result.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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

// The virtual-machine steps of every statement finished so far in this process (the store's
// work, which the tests read through testing/registry_work.h).
std::uint64_t finished_steps();

class statement {
 public:
  statement(sqlite3* db, std::string_view sql);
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
};

// A transaction that rolls back unless committed. Writers begin IMMEDIATE so that two processes
// never both hold a read lock that each must upgrade (which SQLite can only fail).
class transaction {
 public:
  enum kind { read, write };
  transaction(sqlite3* db, kind k);
  ~transaction();
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;
  void commit();

 private:
  sqlite3* db_;
  bool open_ = true;
};

}  // namespace qel::platform::detail::sqlite
