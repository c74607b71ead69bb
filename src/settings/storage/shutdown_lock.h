// Guards for the locks of the stores and the defaults, which are neither taken nor released
// while the process shuts down: other threads may have died holding them.
#pragma once

#include <shared_mutex>

#include "root/systools.h"

namespace qel::settings_lite {

template <bool Shared>
class ShutdownAwareLock {
 public:
  explicit ShutdownAwareLock(std::shared_mutex& lock) : lock_(lock), held_(!root::dll_shutdown_in_progress()) {
    if (!held_) return;
    if constexpr (Shared) {
      lock_.lock_shared();
    } else {
      lock_.lock();
    }
  }
  ~ShutdownAwareLock() { unlock(); }
  ShutdownAwareLock(const ShutdownAwareLock&) = delete;
  ShutdownAwareLock& operator=(const ShutdownAwareLock&) = delete;

  void unlock() {
    if (held_ && !root::dll_shutdown_in_progress()) {
      if constexpr (Shared) {
        lock_.unlock_shared();
      } else {
        lock_.unlock();
      }
    }
    held_ = false;
  }

 private:
  std::shared_mutex& lock_;
  bool held_;
};

using ShutdownAwareUniqueLock = ShutdownAwareLock<false>;
using ShutdownAwareSharedLock = ShutdownAwareLock<true>;

}  // namespace qel::settings_lite
