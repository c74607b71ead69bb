#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry/registry_locations.h"
#include "platform/registry/registry_store.h"

namespace qel::platform::detail::registry {
namespace {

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
  prepare_store_folder(where.database);
  auto opened = std::make_shared<hive>(kind, where.database, where.volatile_database, boot_id);
  static const bool checkpoint_at_exit = (std::atexit(&checkpoint_open_hives), true);
  static_cast<void>(checkpoint_at_exit);
  cache().emplace_back(cache_key, opened);
  return opened;
}

}  // namespace qel::platform::detail::registry
