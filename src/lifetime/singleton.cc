/*
 * Moves a lifetime object through its states and coordinates the threads that ask for it.
 * begin_creation picks one creator and gives later arrivals a counted reference to the monitor;
 * set_created stores the result and wakes them. get_object then turns the state into the object or
 * an exception. Both monitor steps run under the global lock, while the object itself is read
 * through atomics alone.
 */
#include "lifetime/singleton.h"

#include "lifetime/global_lock.h"
#include "lifetime/guarded_static.h"

namespace qel::lifetime {

object_already_destroyed::object_already_destroyed() : exceptions::error("Object was already destroyed") {}
object_already_destroyed::~object_already_destroyed() = default;

object_creation_error::object_creation_error() : exceptions::error("Object creation failed") {}
object_creation_error::~object_creation_error() = default;

namespace impl {

void throw_not_in_static_memory() {
  throw exceptions::fatal(
      "lifetime_object must be allocated on static memory (static or global variable or member of such a "
      "variable).");
}

void store_creation_error(lifetime_object& object, std::exception_ptr error) noexcept {
  // The lifetime object owns the stored error; the exchange frees an earlier one.
  delete object.creation_error.exchange(new std::exception_ptr(std::move(error)));
}

void* lifetime_object::get_object() const {
  void* current = object.load(std::memory_order_acquire);
  if (current == nullptr) throw object_already_destroyed();
  if (current != sentinel) return current;
  const std::exception_ptr* error = creation_error.load(std::memory_order_acquire);
  if (error != nullptr && *error) std::rethrow_exception(*error);
  throw object_creation_error();
}

void* lifetime_object::release_for_destruction() noexcept {
  delete creation_error.exchange(nullptr);
  // The exchange hands the object out once; a second call gets null.
  void* current = object.exchange(nullptr);
  return current == sentinel ? nullptr : current;
}

void lifetime_creation_monitor_holder::reference::reset() noexcept {
  if (holder_ == nullptr) return;
  // The acquire-release order makes every other holder's use of the monitor complete before the
  // last one deletes it.
  if (holder_->references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete holder_;
  holder_ = nullptr;
}

bool lifetime_creation_monitor_holder::begin_creation(lifetime_object& object, reference& monitor) {
  global_lock lock;
  monitor.reset();
  void* current = object.monitor.load(std::memory_order_acquire);
  if (current != nullptr && current != sentinel) {
    monitor.holder_ = static_cast<lifetime_creation_monitor_holder*>(current);
    // The lock keeps set_created from dropping the object's own reference between the load and
    // this increment.
    monitor.holder_->references_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // The sentinel means creation is settled, so there is nothing to wait for and the caller reads
  // the result directly.
  if (current != nullptr) return false;
  // The new monitor's count of 1 belongs to the lifetime object.
  object.monitor.store(new lifetime_creation_monitor_holder, std::memory_order_release);
  return true;
}

void lifetime_creation_monitor_holder::set_created(lifetime_object& object, void* value) {
  global_lock lock;
  // Stored before the event is set, so a woken waiter finds the result.
  object.object.exchange(value, std::memory_order_acq_rel);
  void* current = object.monitor.load(std::memory_order_acquire);
  if (current == nullptr || current == sentinel)
    throw exceptions::fatal("qel::lifetime::impl::lifetime_creation_monitor_holder::set_created");
  auto* holder = static_cast<lifetime_creation_monitor_holder*>(current);
  holder->event_.set();
  reference own;  // the lifetime object's reference, dropped here
  own.holder_ = holder;
  // The pointer is replaced before own is destroyed, still under the lock, so no thread can pick
  // up a freed monitor. With two waiters the count falls from 3 to 2 and the last waiter frees it.
  object.monitor.store(sentinel, std::memory_order_release);
}

}  // namespace impl
}  // namespace qel::lifetime

namespace qel::lifetime::impl {

void throw_singleton_already_destroyed() {
  // The constant exceeds the signed 32-bit range, so the cast gives a negative number with the
  // same bits.
  throw exceptions::fatal(static_cast<std::int32_t>(0xC0000005), L"Singleton already destroyed");
}

}  // namespace qel::lifetime::impl
