// A process-wide recursive lock with the critical-section contract, usable with std::lock_guard.
// Objects of this type are shared between the modules of a process through process storage,
// so its type name is part of that contract: keep it.
#pragma once

#include "platform/synchapi.h"

namespace qel::threading {

class critical_section {
 public:
  critical_section() { platform::InitializeCriticalSection(&section_); }
  // For a lock held only for a few instructions: a contended thread spins before it waits.
  explicit critical_section(platform::DWORD spin_count) {
    platform::InitializeCriticalSectionAndSpinCount(&section_, spin_count);
  }
  ~critical_section() { platform::DeleteCriticalSection(&section_); }
  critical_section(const critical_section&) = delete;
  critical_section& operator=(const critical_section&) = delete;

  void lock() { platform::EnterCriticalSection(&section_); }
  bool try_lock() { return platform::TryEnterCriticalSection(&section_) != 0; }
  void unlock() { platform::LeaveCriticalSection(&section_); }

 private:
  platform::CRITICAL_SECTION section_;
};

}  // namespace qel::threading
