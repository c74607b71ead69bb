// Guards for the locks of the stores and the defaults, which are neither taken nor released
// while the process shuts down: other threads may have died holding them.
#pragma once

#include <shared_mutex>

#include "root/systools.h"

namespace qel::settings_lite {

class ShutdownAwareUniqueLock {
 public:
  explicit ShutdownAwareUniqueLock(std::shared_mutex& lock) : lock_(lock), held_(!root::dll_shutdown_in_progress()) {
    if (held_) lock_.lock();
  }
  ~ShutdownAwareUniqueLock() { unlock(); }
  ShutdownAwareUniqueLock(const ShutdownAwareUniqueLock&) = delete;
  ShutdownAwareUniqueLock& operator=(const ShutdownAwareUniqueLock&) = delete;
  void unlock() {
    if (held_ && !root::dll_shutdown_in_progress()) lock_.unlock();
    held_ = false;
  }

 private:
  std::shared_mutex& lock_;
  bool held_;
};

class ShutdownAwareSharedLock {
 public:
  explicit ShutdownAwareSharedLock(std::shared_mutex& lock) : lock_(lock), held_(!root::dll_shutdown_in_progress()) {
    if (held_) lock_.lock_shared();
  }
  ~ShutdownAwareSharedLock() { unlock(); }
  ShutdownAwareSharedLock(const ShutdownAwareSharedLock&) = delete;
  ShutdownAwareSharedLock& operator=(const ShutdownAwareSharedLock&) = delete;
  void unlock() {
    if (held_ && !root::dll_shutdown_in_progress()) lock_.unlock_shared();
    held_ = false;
  }

 private:
  std::shared_mutex& lock_;
  bool held_;
};

}  // namespace qel::settings_lite
