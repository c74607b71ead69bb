// Thread creation with waitable thread handles (declared in processthreadsapi.h).
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/process/threads.h"
#include "platform/processthreadsapi.h"
#include "platform/sync/waitable.h"
#include "platform/thread_start.h"

namespace qel::platform {
namespace detail {

// GetExitCodeThread calls this under wait_lock(). A routine that returns the value of STILL_ACTIVE
// looks as if it were still running.
DWORD thread_object::exit_code() const { return ended_ ? exit_code_ : STILL_ACTIVE; }

// Returns the count before the call: 1 for the resume that releases the thread, 0 when there was
// nothing to resume. The count stops at 0.
DWORD thread_object::resume() {
  std::lock_guard guard(start_lock_);
  const DWORD previous = suspend_count_;
  if (suspend_count_ > 0 && --suspend_count_ == 0) resumed_.notify_all();
  return previous;
}

// The predicate covers a resume that came before the wait as well as a spurious wakeup.
void thread_object::wait_until_resumed() {
  std::unique_lock guard(start_lock_);
  resumed_.wait(guard, [this] { return suspend_count_ == 0; });
}

}  // namespace detail

HANDLE CreateThread(SECURITY_ATTRIBUTES* security, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    DWORD* thread_id) {
  if (security != nullptr || (flags & ~CREATE_SUSPENDED) != 0 || start == nullptr)
    return detail::fail_with(ERROR_INVALID_PARAMETER), nullptr;
  auto object = std::make_shared<detail::thread_object>();
  // Must precede the start, or the new thread could find a count of 0 and run at once.
  if ((flags & CREATE_SUSPENDED) != 0) object->suspend();
  std::promise<std::shared_ptr<detail::thread_state>> started;
  auto settings = started.get_future();
  // The thread keeps its own share of the object, so closing the handle early is harmless.
  auto run = [object, start, parameter, started = std::move(started)]() mutable {
    auto state = detail::current_thread_state();
    // Handed over before the suspension, since the creator blocks on it and a suspended thread
    // would otherwise leave CreateThread hanging.
    started.set_value(state);
    object->wait_until_resumed();
    const DWORD exit_code = start(parameter);
    // Retired before the end is announced, so whoever a wait on the handle wakes finds the record
    // already dead.
    detail::retire_thread_state(state);
    detail::change_then_wake(*object, [&] { object->end(exit_code); });
  };
  try {
    start_thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    return detail::fail_with(ERROR_NOT_ENOUGH_MEMORY), nullptr;
  }
  // Waits for the new thread's record, which makes the tid known before the routine has run.
  object->settings = settings.get();
  object->tid = object->settings->tid;
  if (thread_id != nullptr) *thread_id = object->tid;
  SetLastError(ERROR_SUCCESS);
  return detail::insert_handle(object);
}

DWORD ResumeThread(HANDLE thread) {
  auto object = detail::lookup_as<detail::thread_object>(thread);
  if (!object) return static_cast<DWORD>(-1);
  return object->resume();
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code) {
  auto object = detail::lookup_as<detail::thread_object>(thread);
  if (!object || exit_code == nullptr) return FALSE;
  std::lock_guard guard(detail::wait_lock());
  *exit_code = object->exit_code();
  return TRUE;
}

}  // namespace qel::platform
