// Events, critical sections and waits. Every waitable object of the layer (events, and later
// mutexes, semaphores, threads, processes) derives from detail::waitable and is waited on here.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <string>

#include "platform/detail/thread_id.h"
#include "platform/windef.h"

namespace qel::platform {

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED = 0x80;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
// WAIT_TIMEOUT (258) is in winerror.h.
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

struct SECURITY_ATTRIBUTES;

// Unnamed events only (a name gives ERROR_NOT_SUPPORTED: nothing of ours shares events
// across processes).
HANDLE CreateEventW(SECURITY_ATTRIBUTES* security, BOOL manual_reset, BOOL initial_state, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED (6 for a handle that is not waitable).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Wait-any returns WAIT_OBJECT_0 + the lowest signalled index (WAIT_ABANDONED + index for an
// abandoned mutex); wait-all returns WAIT_OBJECT_0 once all are signalled at the same time.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);

void Sleep(DWORD milliseconds);

// Tells the processor that the caller spins, waiting for another thread (one pause).
inline void YieldProcessor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A recursive lock with Windows' critical-section contract. The storage holds the layer's lock
// object (a futex word, the owner and the depth); initialise before use and delete once. Kept
// small: every task holds several.
struct CRITICAL_SECTION {
  alignas(8) unsigned char storage[16];
};

namespace detail {

// The lock object in a section's storage: one futex word (0 free, 1 held, 2 held while a thread
// may sleep on it), the owner's thread id beside it (the loader asks who holds a section) and the
// depth, which only the owner touches. An entry or exit that meets no other thread is inline;
// waiting and waking are synchapi.cc's.
struct section_lock {
  static constexpr int kFree = 0, kHeld = 1, kSleepers = 2;
  std::atomic<int> word{kFree};
  std::atomic<DWORD> owner{0};
  unsigned depth = 0;

  bool try_take() {
    int expected = kFree;
    return word.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void entered(DWORD self) {
    owner.store(self, std::memory_order_relaxed);
    depth = 1;
  }
};
static_assert(sizeof(section_lock) <= sizeof(CRITICAL_SECTION::storage));

inline section_lock& lock_of(CRITICAL_SECTION* section) {
  return *std::launder(reinterpret_cast<section_lock*>(section->storage));
}
// The entry that found the word taken: watches it for a few microseconds, then sleeps on it.
void take_contended(section_lock& lock);
// The exit that found a thread sleeping on the word.
void wake_sleeper(section_lock& lock);

}  // namespace detail

inline void InitializeCriticalSection(CRITICAL_SECTION* section) { new (section->storage) detail::section_lock; }
// A contended entry tries again for a few microseconds before it blocks, whatever the spin
// count; spin counts are accepted and ignored.
BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD spin_count);

inline void EnterCriticalSection(CRITICAL_SECTION* section) {
  detail::section_lock& lock = detail::lock_of(section);
  const DWORD self = detail::current_thread_id();
  if (lock.owner.load(std::memory_order_relaxed) == self) {
    ++lock.depth;
    return;
  }
  if (!lock.try_take()) detail::take_contended(lock);
  lock.entered(self);
}

inline BOOL TryEnterCriticalSection(CRITICAL_SECTION* section) {
  detail::section_lock& lock = detail::lock_of(section);
  const DWORD self = detail::current_thread_id();
  if (lock.owner.load(std::memory_order_relaxed) == self) {
    ++lock.depth;
    return TRUE;
  }
  if (!lock.try_take()) return FALSE;
  lock.entered(self);
  return TRUE;
}

inline void LeaveCriticalSection(CRITICAL_SECTION* section) {
  detail::section_lock& lock = detail::lock_of(section);
  if (--lock.depth != 0) return;
  lock.owner.store(0, std::memory_order_relaxed);
  if (lock.word.exchange(detail::section_lock::kFree, std::memory_order_release) == detail::section_lock::kSleepers)
    detail::wake_sleeper(lock);
}

inline void DeleteCriticalSection(CRITICAL_SECTION* section) { detail::lock_of(section).~section_lock(); }

}  // namespace qel::platform

namespace qel::platform {

inline constexpr DWORD ERROR_NOT_OWNER = 288;

// Named mutexes only, shared between processes and accounts of one network namespace: the
// owner holds the name "qel-lock/<name>" (UTF-8; under QEL_ROOT "qel-lock/<tag of that folder>/
// <name>", a name space per sandbox) in the abstract namespace of Unix sockets with a listening
// socket, which the kernel frees when the owner's process ends. No file, folder or install step:
// any account can create, wait for, hold and release it on a freshly booted machine; none can
// keep it once its process has ended. A waiter links to the owner's socket; the owner tells each
// linked waiter when it releases, so a link that ends without that word (its process died, or it
// closed the handle still owning) makes the waiter's wait answer WAIT_ABANDONED. A waiter that
// could not link (an owner that does not listen, a full backlog) tries the name again every few
// milliseconds and answers WAIT_OBJECT_0. CreateMutexW answers ERROR_ALREADY_EXISTS, without
// ownership, while another handle owns the name; an unowned mutex is kept by no one. A name
// longer than the socket address allows gives ERROR_FILENAME_EXCED_RANGE; an unnamed mutex
// ERROR_NOT_SUPPORTED. Security attributes are ignored; ownership belongs to the handle, not to
// a thread. Sockets are close-on-exec: programs the owner starts do not hold the name.
HANDLE CreateMutexW(SECURITY_ATTRIBUTES* security, BOOL initial_owner, LPCWSTR name);
// ERROR_NOT_OWNER when the handle does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);
// Not a Windows function: where CreateMutexW keeps the named mutex `name`, for messages: its
// abstract socket name as ss and /proc/net/unix show it ("@qel-lock/...").
std::wstring NamedMutexPlace(LPCWSTR name);

}  // namespace qel::platform
