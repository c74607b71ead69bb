// The lifetime lock: one critical section of the module, held only for the short bookkeeping of
// singleton creation, never while an object is created or destroyed.
#pragma once

#include <mutex>

namespace qel::lifetime {

// Created on first use and published with a compare-and-swap; an at-exit node of longevity 0
// deletes it, so it is the last thing the list destroys.
std::recursive_mutex& get_global_mutex();

class global_lock {
 public:
  global_lock() : mutex_(get_global_mutex()) { mutex_.lock(); }
  global_lock(const global_lock&) = delete;
  global_lock& operator=(const global_lock&) = delete;
  ~global_lock() { mutex_.unlock(); }

 private:
  std::recursive_mutex& mutex_;
};

}  // namespace qel::lifetime
