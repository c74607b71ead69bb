// The per-thread task registry: while work runs on a thread, the thread keeps a stack of the
// cancellation sources that run on it (its worker at the bottom, the running task above it).
// Code deep inside a task asks it whether its work was cancelled, sleeps and waits so that a
// cancellation cuts the wait short, and registers cancellation callbacks for the time of a call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "platform/windef.h"
#include "root/deadline.h"
#include "tasklib/cancellation/cancellation.h"
#include "tasklib/cancellation/keep_registered.h"
#include "tasklib/versioned_ifc.h"

namespace qel::tasklib {

// Durations are microseconds; this one means no time limit.
inline constexpr std::int64_t no_timeout = root::no_time_limit;

// A thread that sleeps so that a cancellation of its work wakes it (the library's worker
// threads). Slots 2 and 3 after those of versioned_ifc.
class sleep_ifc : public versioned_ifc {
 public:
  // {4346748C-D2F6-4EF2-897C-48CFED3EFCAB}
  static constexpr interface_id id{0x4346748C, 0xD2F6, 0x4EF2, {0x89, 0x7C, 0x48, 0xCF, 0xED, 0x3E, 0xFC, 0xAB}};

  // Sleeps for `milliseconds` or until woken; true when the thread's work was cancelled.
  virtual bool sleep(std::uint32_t milliseconds) = 0;
  // Ends a sleep (or wait) early.
  virtual void wake() = 0;
};

// Results of sleep_ifc_2::wait_for_handles (and of qel::tasklib::wait_for_handles, which throws
// in place of wait_cancelled).
inline constexpr int wait_timed_out = -1;
inline constexpr int wait_cancelled = -2;
inline constexpr int wait_failed = -3;
inline constexpr int wait_woken = -4;

// Slot 4.
class sleep_ifc_2 : public sleep_ifc {
 public:
  // {2A24C01A-4CDF-4170-AC1E-DA117591F92D}
  static constexpr interface_id id{0x2A24C01A, 0x4CDF, 0x4170, {0xAC, 0x1E, 0xDA, 0x11, 0x75, 0x91, 0xF9, 0x2D}};

  // Waits for any one of the handles: its index, or one of the negative results above.
  virtual int wait_for_handles(const platform::HANDLE* handles, std::uint32_t count, std::uint32_t milliseconds) = 0;
};

// The registry; every operation acts on the calling thread's stack. Slots 2 to 11.
class this_task_cancellation_ifc : public versioned_ifc {
 public:
  // {97CCB008-B6D1-4424-8B86-318CDF24FF5A}
  static constexpr interface_id id{0x97CCB008, 0xB6D1, 0x4424, {0x8B, 0x86, 0x31, 0x8C, 0xDF, 0x24, 0xFF, 0x5A}};

  virtual void push(cancellation_ifc* entry) = 0;
  // Removes the top of the stack (the argument names it and is not searched for).
  virtual void pop(cancellation_ifc* entry) = 0;
  // Bottom and top of the stack, or null.
  virtual cancellation_ifc* outermost() = 0;
  virtual cancellation_ifc* innermost() = 0;
  virtual bool has_any() = 0;
  // Whether any entry, bottom to top, is cancelled.
  virtual bool is_cancelled() = 0;
  virtual void cancel_innermost() = 0;
  virtual void add_callback_to_all(cancellation_callback* callback) = 0;
  virtual void remove_callback_from_all(cancellation_callback* callback) = 0;
  // True at once when cancelled; else the sleeper's sleep and then is_cancelled, or without a
  // sleeper a plain Sleep and false.
  virtual bool sleep(std::uint32_t milliseconds) = 0;
};

// Slot 12.
class this_task_cancellation_ifc_2 : public this_task_cancellation_ifc {
 public:
  // {1FE2FCB4-59D1-47F0-8ABD-EB4A02DD6BE0}
  static constexpr interface_id id{0x1FE2FCB4, 0x59D1, 0x47F0, {0x8A, 0xBD, 0xEB, 0x4A, 0x02, 0xDD, 0x6B, 0xE0}};

  // The first entry, bottom to top, that is a sleeper, or null.
  virtual sleep_ifc* get_sleeper() = 0;
};

// Slot 13.
class this_task_cancellation_ifc_3 : public this_task_cancellation_ifc_2 {
 public:
  // {9D0C5CD1-ABCA-42E8-A863-6AB2DEE80EB4}
  static constexpr interface_id id{0x9D0C5CD1, 0xABCA, 0x42E8, {0xA8, 0x63, 0x6A, 0xB2, 0xDE, 0xE8, 0x0E, 0xB4}};

  virtual bool contains(cancellation_ifc* entry) = 0;
};

namespace detail {
// What every run reads without the singleton's look-up: a test's override, and the registry of
// the instance that lives now (null before it is made and once it is gone).
extern constinit std::atomic<this_task_cancellation_ifc*> g_registry_override;
extern constinit std::atomic<this_task_cancellation_ifc*> g_living_registry;
inline this_task_cancellation_ifc* living_registry() {
  if (auto* registry = g_registry_override.load(std::memory_order_acquire)) return registry;
  return g_living_registry.load(std::memory_order_acquire);
}
// The registry through the singleton; `after_teardown`: null once it is gone instead of its error.
this_task_cancellation_ifc* registry_of_instance(bool after_teardown);
}  // namespace detail

// The process's registry: the one that a loaded "tasks.dll" exports, else this module's own.
// Never null.
inline this_task_cancellation_ifc* get_this_task_cancellation() {
  if (auto* registry = detail::living_registry()) return registry;
  return detail::registry_of_instance(false);
}
// The same registry, or null once the task data have been torn down at exit: for what may run
// after the teardown, such as a destructor. A failed making still throws its error.
inline this_task_cancellation_ifc* find_this_task_cancellation() {
  if (auto* registry = detail::living_registry()) return registry;
  return detail::registry_of_instance(true);
}

namespace detail {
// The cookie of a callback registered with every entry of the calling thread's stack.
std::shared_ptr<keep_registered> register_with_this_task(std::shared_ptr<cancellation_callback> callback);
[[noreturn]] void throw_canceled();
// The index (or negative result) of wait_for_handles for a WaitForMultipleObjects result over
// `count` handles: an abandoned handle gives its index too.
int wait_result_index(std::uint32_t result, std::size_t count);
}  // namespace detail

namespace this_task {

// Registers `function` (called without arguments, on the cancelling thread) with every entry of
// the calling thread's stack. The cookie unregisters it from the stack of the thread that
// destroys it, so destroy it on the thread that made it.
template <typename F>
std::shared_ptr<keep_registered> register_cancellation_callback_without_cancelation_check(F function) {
  return detail::register_with_this_task(detail::make_function_callback(std::move(function)));
}

// The same, then canceled_exception when the calling thread's work is already cancelled (the
// callback is unregistered again on the way out).
template <typename F>
std::shared_ptr<keep_registered> register_cancellation_callback(F function) {
  auto cookie = register_cancellation_callback_without_cancelation_check(std::move(function));
  if (get_this_task_cancellation()->is_cancelled()) {
    cookie.reset();
    detail::throw_canceled();
  }
  return cookie;
}

}  // namespace this_task

// Sleeps for the duration (microseconds, rounded down to milliseconds; 0 below 1 ms) so that a
// cancellation of the calling thread's work ends the sleep: then canceled_exception.
void CancellableSleep(std::int64_t microseconds);

// Waits for any one of the handles (at most MAXIMUM_WAIT_OBJECTS) for at most the duration: the
// index of the signalled (or abandoned) handle, wait_timed_out, wait_failed, or wait_woken when
// the worker was woken. A cancellation of the calling thread's work while it waits on a worker
// ends the wait with canceled_exception.
int wait_for_handles(std::int64_t microseconds, std::span<const platform::HANDLE> handles);

}  // namespace qel::tasklib
