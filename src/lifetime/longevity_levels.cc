/*
 * Ties the module's at-exit list to the process-wide on-exit store. Each distinct longevity of
 * 200000 or more is registered with the store, and each callback from it runs the list down to the
 * highest level still registered. Levels that the store refuses wait and are offered again by
 * later filings. The state sits in one object created on first use, and its own lock guards the
 * vectors.
 */
#include "lifetime/longevity_levels.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "lifetime/at_exit.h"
#include "lifetime/longevities.h"
#include "platform/libloaderapi.h"
#include "storage/on_exit.h"

namespace qel::lifetime::impl {
namespace {

std::atomic<longevity_levels*> levels{nullptr};

// The module this copy of the lifetime library is linked into.
platform::HMODULE this_module() {
  platform::HMODULE module = nullptr;
  // The address of a variable in this module identifies it. The flags leave the reference count
  // alone, so the handle does not keep the module loaded.
  platform::GetModuleHandleExW(
      platform::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | platform::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<const wchar_t*>(&levels), &module);
  return module;
}

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

longevity_levels& longevity_levels::instance() {
  if (longevity_levels* existing = levels.load(std::memory_order_acquire)) return *existing;
  auto* created = new longevity_levels;
  longevity_levels* expected = nullptr;
  if (levels.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) return *created;
  delete created;
  return *expected;
}

// The exchange leaves null behind, so a second call deletes nothing.
void longevity_levels::destroy() { delete levels.exchange(nullptr); }

// A level the store cannot take yet (no store before static initialisation ended, or no
// exported registration function) waits in the pending list; its singletons are still
// destroyed by the run with threshold 0.
bool longevity_levels::register_level(std::uint32_t longevity) {
  try {
    // The store counts from 200000: longevity 301001 is registered as 101001, which keeps the
    // order between levels.
    auto cookie = storage::register_on_exit_callback(&on_level_callback, this_module(),
                                                     longevity - longevity::process_wide_levels);
    if (cookie) {
      cookies_.push_back(std::move(cookie));
      return true;
    }
  } catch (const std::exception&) {
  }
  // Reached both when the store returns no cookie and when it throws.
  pending_.push_back(longevity);
  return false;
}

void longevity_levels::retry_pending() {
  while (!pending_.empty()) {
    const std::uint32_t longevity = pending_.back();
    // Removed before the attempt, because register_level puts a refused level back. Stopping at
    // the first refusal keeps the loop from retrying the same level forever.
    pending_.pop_back();
    if (!register_level(longevity)) return;
  }
}

void longevity_levels::file(std::uint32_t longevity) noexcept {
  try {
    longevity_levels& self = instance();
    std::lock_guard guard(self.lock_);
    if (longevity >= longevity::process_wide_levels) {
      if (contains(self.registered_, longevity)) return;
      // Recorded before the store accepts it, so a waiting level also counts as known and is not
      // filed twice.
      self.registered_.push_back(longevity);
      if (!self.register_level(longevity)) return;
    }
    // Longevities below 200000 come here too, so they also give waiting levels another chance.
    self.retry_pending();
  } catch (const std::exception&) {
  }
}

void longevity_levels::on_level_callback() {
  std::vector<std::shared_ptr<storage::callback_cookie_wrapper>> released;
  std::uint32_t level = 0;
  {
    longevity_levels& self = instance();
    std::lock_guard guard(self.lock_);
    if (self.registered_.empty()) return;
    // The callback gets no argument, so the level is worked out here: with 301001 and 201014
    // registered, the first call takes 301001 and the second 201014.
    auto highest = std::max_element(self.registered_.begin(), self.registered_.end());
    level = *highest;
    self.registered_.erase(highest);
    // The cookies are kept until the last level has been taken, as dropping them earlier would
    // unregister callbacks still due.
    if (self.registered_.empty()) released.swap(self.cookies_);
  }
  released.clear();  // unregisters outside the lock
  // Runs without the lock, so long actions do not block threads that file levels.
  at_exit_actions::execute(level);
}

#if QEL_TEST_HOOKS
std::vector<std::uint32_t> longevity_levels::registered_levels() {
  longevity_levels& self = instance();
  std::lock_guard guard(self.lock_);
  return self.registered_;
}

std::vector<std::uint32_t> longevity_levels::pending_levels() {
  longevity_levels& self = instance();
  std::lock_guard guard(self.lock_);
  return self.pending_;
}
#endif  // QEL_TEST_HOOKS

}  // namespace qel::lifetime::impl
