// Shared pointers that several threads load and replace. Every holder in the process takes the
// same process-wide lock for the copy or swap of one pointer (an empty holder is read without
// it); an old target is released after the lock is left, so no destructor runs under it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "root/critical_section.h"

namespace qel::tasklib {

namespace impl::shared_ptr_atomic_lock {
// The one lock of every holder: a lifetime singleton (longevity 10), spinning briefly since it
// is held for a few instructions only.
threading::critical_section& get_shared_ptr_atomic_mutex();
}  // namespace impl::shared_ptr_atomic_lock

template <typename T>
class atomic_shared_ptr {
 public:
  atomic_shared_ptr() = default;
  explicit atomic_shared_ptr(std::shared_ptr<T> value) : value_(std::move(value)), empty_(!value_) {}
  atomic_shared_ptr(const atomic_shared_ptr&) = delete;
  atomic_shared_ptr& operator=(const atomic_shared_ptr&) = delete;

  // A counted copy of the current pointer.
  std::shared_ptr<T> lock() const {
    if (known_empty()) return {};
    std::lock_guard guard(mutex());
    return value_;
  }

  // Stores `value`; the old target is released after the lock.
  void assign(std::shared_ptr<T> value) {
    if (!value && known_empty()) return;
    {
      std::lock_guard guard(mutex());
      value_.swap(value);
      note_emptiness();
    }
  }

  // Stores `value` and hands back the old pointer.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    if (!value && known_empty()) return {};
    {
      std::lock_guard guard(mutex());
      value_.swap(value);
      note_emptiness();
    }
    return value;
  }

  // Installs `desired` when the current pointer still equals `expected` (same object); else
  // copies the current pointer into `expected` and answers false.
  bool compare_and_replace(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> released;
    {
      std::lock_guard guard(mutex());
      if (value_ == expected) {
        value_.swap(desired);
        note_emptiness();
        released = std::move(desired);
        return true;
      }
      released = std::exchange(expected, value_);
    }
    return false;
  }

 private:
  static threading::critical_section& mutex() { return impl::shared_ptr_atomic_lock::get_shared_ptr_atomic_mutex(); }

  // An empty holder answers without the process-wide lock: reading "empty" is then the moment
  // the load (or the exchange with an empty pointer) took place. Written under the lock only.
  bool known_empty() const { return empty_.load(std::memory_order_acquire); }
  void note_emptiness() { empty_.store(!value_, std::memory_order_release); }

  std::shared_ptr<T> value_;
  std::atomic<bool> empty_{true};
};

class runnable;

// Waits for the runnable held in a standard atomic shared pointer (which must hold one); the
// answer of runnable::wait.
bool wait_runnable_in_atomic(const std::atomic<std::shared_ptr<runnable>>& holder, std::int64_t microseconds);

}  // namespace qel::tasklib
