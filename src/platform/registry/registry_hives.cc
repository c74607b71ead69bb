// The hives of the process: each opens its stores when an operation first needs them, and those
// that wrote are checkpointed when the process exits.
#include "platform/registry/registry_store.h"

#include <errno.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry/hardware_description.h"
#include "platform/registry/registry_companion.h"
#include "platform/registry/registry_locations.h"
#include "platform/registry/sqlite.h"

namespace qel::platform::detail::registry {
namespace {

using sqlite::statement;
using sqlite::statement_cache;
using sqlite::transaction;

// Whether the persistent store holds its tables: then opening the hive writes nothing and takes
// no write lock. The change log is made last.
bool persistent_ready(statement_cache& statements) {
  statement tables(statements,
                   "SELECT count(*) FROM main.sqlite_master WHERE type = 'table' AND name IN ('changes', "
                   "'volatile_roots')");
  return tables.step() && tables.integer(0) == 2;
}

// Whether the database file is missing (another failure is left to the opening to report).
bool store_missing(const std::string& database) {
  struct stat file {};
  return ::stat(database.c_str(), &file) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::mutex& cache_lock() {
  static auto* lock = new std::mutex;  // never destroyed, as the cache
  return *lock;
}

// The open hives with their QEL_ROOT, database paths and boot identifier; under cache_lock.
std::vector<std::pair<std::string, std::shared_ptr<hive>>>& cache() {
  static auto* hives = new std::vector<std::pair<std::string, std::shared_ptr<hive>>>;
  return *hives;
}

void checkpoint_open_hives() {
  std::lock_guard guard(cache_lock());
  for (auto& [key, opened] : cache()) opened->checkpoint_if_written();
}

}  // namespace

hive::hive(hive_kind kind, std::string database, std::string volatile_database, std::string boot_id)
    : kind_(kind),
      database_(std::move(database)),
      volatile_database_(std::move(volatile_database)),
      boot_id_(std::move(boot_id)) {}

hive::~hive() = default;

hive_connection* hive::store(bool make) {
  if (hive_connection* opened = open_.load(std::memory_order_acquire)) return opened;
  std::lock_guard guard(open_lock_);
  if (db_ == nullptr) {
    if (!make && store_missing(database_)) return nullptr;
    open_store();
  }
  return db_.get();
}

// Under open_lock_. A new store is published before its hardware description is written: the
// writing goes through the hive's own operations.
void hive::open_store() {
  prepare_store_folder(database_);
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
  const int rc = sqlite3_open_v2(database_.c_str(), &db, flags, nullptr);
  auto connection = std::make_unique<hive_connection>(db, volatile_companion{kind_, volatile_database_, boot_id_});
  if (rc != SQLITE_OK) sqlite::fail(db, rc);
  sqlite3_busy_timeout(db, busy_timeout_ms);
  sqlite::switch_to_wal(db, "PRAGMA main.journal_mode=WAL", busy_timeout_ms);
  sqlite::exec(db, "PRAGMA main.synchronous=NORMAL");
  const bool ready = persistent_ready(connection->statements);
  if (!ready) {
    // A new store, or one made before volatile roots were recorded: both stores are set up, and
    // the roots of the companion's keys recorded.
    attach_companion(*connection);
    transaction t(connection->statements, transaction::write);
    sqlite::exec(db, with_db(store_schema, "main").c_str());
    sqlite::exec(db, persistent_schema);
    record_existing_volatile_roots(connection->statements, connection->companion);
    t.commit();
  }
  db_ = std::move(connection);
  open_.store(db_.get(), std::memory_order_release);
  if (!ready && kind_ == hive_kind::machine) seed_hardware_description(*this);
}

void hive::checkpoint_if_written() noexcept {
  hive_connection* connection = open_.load(std::memory_order_acquire);
  if (connection == nullptr) return;
  std::lock_guard guard(connection->lock);
  sqlite3* db = connection->owner.get();
  if (sqlite3_total_changes64(db) == 0) return;
  // Waits for nobody: a process that reads or writes the hive now keeps the log for later.
  sqlite3_busy_timeout(db, 0);
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db, busy_timeout_ms);
}

std::shared_ptr<hive> hive::open(hive_kind kind) {
  static auto* cached_root = new std::string;  // never destroyed, as the cache
  const hive_location where = locate_hive(kind);
  const std::string boot_id = current_boot_id();
  const std::string cache_key = where.database + '\n' + where.volatile_database + '\n' + boot_id;
  std::lock_guard guard(cache_lock());
  // A new QEL_ROOT (each test has its own) retires the connections of the old one; open key
  // handles keep theirs.
  if (where.root != *cached_root) {
    cache().clear();
    *cached_root = where.root;
  }
  for (auto& [k, h] : cache())
    if (k == cache_key) return h;
  auto opened = std::make_shared<hive>(kind, where.database, where.volatile_database, boot_id);
  static const bool checkpoint_at_exit = (std::atexit(&checkpoint_open_hives), true);
  static_cast<void>(checkpoint_at_exit);
  cache().emplace_back(cache_key, opened);
  return opened;
}

}  // namespace qel::platform::detail::registry
