/*
 * Builds the mutex lazily behind an atomic pointer, so threads racing on first use settle on one
 * instance.
 */
#include "lifetime/global_lock.h"

#include <atomic>

#include "lifetime/at_exit.h"
#include "lifetime/longevities.h"

namespace qel::lifetime {
namespace {

std::atomic<std::recursive_mutex*> global_mutex{nullptr};

}  // namespace

std::recursive_mutex& get_global_mutex() {
  if (std::recursive_mutex* existing = global_mutex.load(std::memory_order_acquire)) return *existing;
  auto* created = new std::recursive_mutex;
  std::recursive_mutex* expected = nullptr;
  if (!global_mutex.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    delete created;  // another thread published its own first
    // The failed exchange has loaded the winner's pointer into expected.
    return *expected;
  }
  // Only the winning thread gets here, so each published mutex gets one deleting node.
  create_at_exit_action_node(longevity::lifetime_lock, [] { delete global_mutex.exchange(nullptr); });
  return *created;
}

}  // namespace qel::lifetime
