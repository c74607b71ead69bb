#include "platform/registry/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "platform/registry/registry_store.h"
#include "platform/winerror.h"
#include "sandbox.h"

namespace qel::platform::detail::sqlite {
namespace {

// A second connection to the same database, holding it in one transaction until released.
class lock_holder {
 public:
  lock_holder(const std::string& file, const char* begin) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    exec(db_, begin);
    exec(db_, "CREATE TABLE IF NOT EXISTS held(x)");
  }
  ~lock_holder() {
    release();
    sqlite3_close(db_);
  }
  void release() {
    if (held_) exec(db_, "COMMIT");
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = true;
};

std::string journal_mode(sqlite3* db) {
  statement mode(db, "PRAGMA main.journal_mode");
  return mode.step() ? mode.text(0) : std::string();
}

// A new database that another connection holds while this one switches it to WAL: SQLite
// answers busy at once (its busy handler is not asked), and the switch must try again.
TEST(SqliteJournal, SwitchToWalWaitsOutAnotherConnectionSettingUpTheDatabase) {
  for (const char* begin : {"BEGIN EXCLUSIVE", "BEGIN IMMEDIATE"}) {
    SCOPED_TRACE(begin);
    const std::string file = qel::test::sandbox_path(std::string("wal_") + (begin[6] == 'E' ? "x" : "i") + ".db");
    lock_holder holder(file, begin);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 100);
    int pauses = 0;
    EXPECT_NO_THROW(switch_to_wal(db, "PRAGMA main.journal_mode=WAL", 30000, [&](std::chrono::milliseconds) {
      ++pauses;
      holder.release();
    }));
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(journal_mode(db), "wal");
    sqlite3_close(db);
  }
}

TEST(SqliteJournal, SwitchToWalGivesUpWithBusyOnceTheTimeOutIsOver) {
  const std::string file = qel::test::sandbox_path("wal_held.db");
  lock_holder holder(file, "BEGIN EXCLUSIVE");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  int pauses = 0;
  try {
    switch_to_wal(db, "PRAGMA main.journal_mode=WAL", 0, [&](std::chrono::milliseconds) { ++pauses; });
    ADD_FAILURE() << "the switch succeeded under another connection's lock";
  } catch (const registry::store_error& e) {
    EXPECT_EQ(e.code, static_cast<DWORD>(ERROR_BUSY));
  }
  EXPECT_EQ(pauses, 0);
  sqlite3_close(db);
}

}  // namespace
}  // namespace qel::platform::detail::sqlite
