#include "platform/synchapi.h"

#include <linux/futex.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "platform/detail/posix.h"
#include "platform/detail/thread_id.h"
#include "platform/errhandlingapi.h"
#include "platform/processthreadsapi.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/named_mutex.h"
#include "platform/sync/waitable.h"

namespace qel::platform {

namespace detail {

std::mutex& wait_lock() {
  static auto* lock = new std::mutex;  // waits may run during static destruction
  return *lock;
}

#if QEL_TEST_HOOKS
std::atomic<const wake_moments*> g_wake_moments{nullptr};
#endif

}  // namespace detail

namespace {

class event_object : public detail::waitable {
 public:
  event_object(bool manual, bool initial) : manual_(manual), signalled_(initial) {}
  detail::wait_state state() const override {
    return is_set() ? detail::wait_state::signalled : detail::wait_state::not_signalled;
  }
  void acquire() override {
    if (!manual_) signalled_.store(false, std::memory_order_relaxed);
  }
  // Changed under the wait lock only; read without it to skip resetting an event that is not set.
  void set(bool value) { signalled_.store(value, std::memory_order_relaxed); }
  bool is_set() const { return signalled_.load(std::memory_order_relaxed); }

 private:
  bool manual_;
  std::atomic<bool> signalled_;
};

std::shared_ptr<event_object> event_of(HANDLE handle) { return detail::lookup_as<event_object>(handle); }

// Collects the waitables behind the handles; empty with last error 6 when one is not.
std::vector<std::shared_ptr<detail::waitable>> waitables_of(DWORD count, const HANDLE* handles) {
  std::vector<std::shared_ptr<detail::waitable>> objects;
  for (DWORD i = 0; i < count; ++i) {
    auto object = detail::lookup_as<detail::waitable>(handles[i]);
    if (!object) return {};
    objects.push_back(std::move(object));
  }
  return objects;
}

// Under the wait lock: the result of the wait when it can complete now.
bool try_complete(std::vector<std::shared_ptr<detail::waitable>>& objects, bool wait_all, DWORD& result) {
  if (wait_all) {
    bool any_abandoned = false;
    for (auto& o : objects) {
      const auto s = o->state();
      if (s == detail::wait_state::not_signalled) return false;
      any_abandoned |= s == detail::wait_state::abandoned;
    }
    for (auto& o : objects) o->acquire();
    result = any_abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
    return true;
  }
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const auto s = objects[i]->state();
    if (s == detail::wait_state::not_signalled) continue;
    objects[i]->acquire();
    result = static_cast<DWORD>((s == detail::wait_state::abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0) + i);
    return true;
  }
  return false;
}

// Under the wait lock for its whole life: the wake-up of one blocked wait, known to its objects.
// The block outlives the lock: it ends once the wakes taken for it are given.
struct registration {
  registration(std::vector<std::shared_ptr<detail::waitable>>& waited, detail::wait_block& wake_up)
      : objects(waited), block(wake_up) {
    for (auto& o : objects) o->add_waiter(&block);
#if QEL_TEST_HOOKS
    detail::tell_wake_moment(&detail::wake_moments::registered);
#endif
  }
  ~registration() {
    for (auto& o : objects) o->remove_waiter(&block);
  }
  registration(const registration&) = delete;
  registration& operator=(const registration&) = delete;

  std::vector<std::shared_ptr<detail::waitable>>& objects;
  detail::wait_block& block;
};

constexpr int kSpinAttempts = 200;

// The word once it is no longer simply held, or after the spin.
int watch(const detail::section_lock& lock) {
  int state = lock.word.load(std::memory_order_relaxed);
  for (int attempt = 0; attempt < kSpinAttempts && state == detail::section_lock::kHeld; ++attempt) {
    YieldProcessor();
    state = lock.word.load(std::memory_order_relaxed);
  }
  return state;
}

}  // namespace

HANDLE CreateEventW(SECURITY_ATTRIBUTES*, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  if (name != nullptr) return detail::fail_with(ERROR_NOT_SUPPORTED), nullptr;
  SetLastError(ERROR_SUCCESS);
  return detail::insert_handle(std::make_shared<event_object>(manual_reset != FALSE, initial_state != FALSE));
}

BOOL SetEvent(HANDLE event) {
  auto object = event_of(event);
  if (!object) return FALSE;
  detail::change_then_wake(*object, [&] { object->set(true); });
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto object = event_of(event);
  if (!object) return FALSE;
  // Finding it not set is the moment of the reset: there is nothing to change (a worker resets
  // its wake event after every task, and it is rarely set).
  if (!object->is_set()) return TRUE;
  std::lock_guard guard(detail::wait_lock());
  object->set(false);
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr)
    return detail::fail_with(ERROR_INVALID_PARAMETER), WAIT_FAILED;
  auto objects = waitables_of(count, handles);
  if (objects.empty()) return WAIT_FAILED;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  // Made before the lock is taken, so that it waits for wakes still being given after the lock.
  detail::wait_block wake_up;
  std::unique_lock guard(detail::wait_lock());
  DWORD result = 0;
  if (try_complete(objects, wait_all != FALSE, result)) return result;
  if (milliseconds == 0) return WAIT_TIMEOUT;
  // Registered with every object until the wait returns; ends before the lock is given back.
  registration registered(objects, wake_up);
  for (;;) {
    if (milliseconds == INFINITE) {
      registered.block.wake.wait(guard);
    } else if (registered.block.wake.wait_until(guard, deadline) == std::cv_status::timeout) {
      if (try_complete(objects, wait_all != FALSE, result)) return result;
      return WAIT_TIMEOUT;
    }
    if (try_complete(objects, wait_all != FALSE, result)) return result;
  }
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  // A named mutex is held by another process: its wait blocks on the lock file (named_mutex.cc).
  if (auto mutex = detail::named_mutex_of(handle)) return detail::wait_named_mutex(*mutex, milliseconds);
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD) {
  InitializeCriticalSection(section);
  return TRUE;
}

namespace detail {

// Sections guard a few instructions, and blocking and being woken cost far more than that (tens
// of microseconds on a busy machine): a contended entry watches the word for a few microseconds
// before it sleeps, and again after every wake-up, so that a woken thread is not sent back to
// sleep by one that took the lock meanwhile.
void take_contended(section_lock& lock) {
  int state = watch(lock);
  if (state == section_lock::kFree) {
    if (lock.word.compare_exchange_strong(state, section_lock::kHeld, std::memory_order_acquire,
                                          std::memory_order_relaxed))
      return;
  }
  for (;;) {
    if (state != section_lock::kSleepers &&
        lock.word.exchange(section_lock::kSleepers, std::memory_order_acquire) == section_lock::kFree)
      return;
    futex(&lock.word, FUTEX_WAIT_PRIVATE, section_lock::kSleepers);
    state = watch(lock);
  }
}

void wake_sleeper(section_lock& lock) { futex(&lock.word, FUTEX_WAKE_PRIVATE, 1); }

DWORD critical_section_owner(CRITICAL_SECTION* section) {
  return lock_of(section).owner.load(std::memory_order_relaxed);
}

}  // namespace detail

}  // namespace qel::platform
