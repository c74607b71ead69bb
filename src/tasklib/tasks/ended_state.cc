#include "tasklib/tasks/ended_state.h"

#include <algorithm>
#include <mutex>

#include "log/log_client.h"
#include "platform/errhandlingapi.h"
#include "platform/processthreadsapi.h"
#include "platform/synchapi.h"
#include "root/deadline.h"
#include "root/exceptions.h"
#include "root/systools.h"
#include "tasklib/cancellation/this_task.h"
#include "tasklib/testing/ended_state_wait_hook.h"

namespace qel::tasklib::detail {
namespace {

using platform::HANDLE;

// One flag for both reports of is_ended: whichever comes first is the one reported.
std::atomic<bool> g_mismatch_reported{false};

HANDLE handle_of(const wrappers::basic_shared_handle& holder) { return holder ? holder->get() : nullptr; }

#if QEL_TEST_HOOKS
std::atomic<testing::ended_state_wait_hook> g_wait_hook{nullptr};
#endif

void tell_blocking_wait(const task_ended_state& state, platform::DWORD handles) {
#if QEL_TEST_HOOKS
  if (const auto hook = g_wait_hook.load()) hook(state, handles);
#else
  (void)state, (void)handles;
#endif
}

// The empty holder of a signalled state: one for all of them, so a signal allocates nothing
// (never freed: states may be read during static destruction).
const wrappers::basic_shared_handle& empty_holder() {
  static const auto* holder = new wrappers::basic_shared_handle(wrappers::make_shared_handle(nullptr));
  return *holder;
}

}  // namespace

// A state allocated with its shared count (make_shared) fits the allocator's blocks that are
// freed without a lock, whichever thread frees them.
static_assert(sizeof(task_ended_state) <= 64, "task_ended_state grew: it lives in every task");

task_ended_state::task_ended_state() = default;

// Made by the first wait for the end (looks at the end use the flag until then), set when it
// is made after the signal: most tasks end without anyone waiting, and then it is never needed.
HANDLE task_ended_state::ended_event() {
  std::lock_guard guard(lock_);
  if (!ended_event_) {
    ended_event_.reset(
        platform::CreateEventW(nullptr, platform::TRUE, ended_.load() ? platform::TRUE : platform::FALSE, nullptr));
    if (!ended_event_) exceptions::throw_last_error("CreateEvent failed");
  }
  return ended_event_.get();
}

void task_ended_state::signal() {
  ended_.store(true, std::memory_order_release);  // before the lock that orders it with the event
  wrappers::basic_shared_handle released;
  std::lock_guard guard(lock_);
  if (ended_event_) platform::SetEvent(ended_event_.get());
  thread_id_ = 0;
  released = std::move(thread_handle_);
  cleared_ = true;
}

bool task_ended_state::is_ended() {
  {
    // Without the event nobody can have set it, so the flag answers: a look at the end of a
    // task that nobody waits for makes no kernel object (task containers look at every task
    // they let go of).
    std::lock_guard guard(lock_);
    if (!ended_event_) return ended_.load() || holding_thread_exited();
  }
  const platform::DWORD result = platform::WaitForSingleObject(ended_event(), 0);
  if (result == platform::WAIT_OBJECT_0) {
    if (!ended_.load() && !g_mismatch_reported.exchange(true))
      exceptions::raise_diagnostic("Task ended state mismatch");
    return true;
  }
  if (result != platform::WAIT_TIMEOUT) {
    const auto error = static_cast<std::uint32_t>(platform::GetLastError());
    if (!g_mismatch_reported.exchange(true))
      exceptions::raise_diagnostic("Task ended state WaitForSingleObject failed", error);
    return true;
  }
  std::lock_guard guard(lock_);
  return holding_thread_exited();
}

bool task_ended_state::holding_thread_exited() const {
  const HANDLE thread = handle_of(thread_handle_);
  return thread != nullptr && platform::WaitForSingleObject(thread, 0) != platform::WAIT_TIMEOUT;
}

bool task_ended_state::thread_exited() {
  const HANDLE event = ended_event();
  std::lock_guard guard(lock_);
  const HANDLE thread = handle_of(thread_handle_);
  if (thread == nullptr) return false;
  const HANDLE handles[] = {event, thread};
  const platform::DWORD result = platform::WaitForMultipleObjects(2, handles, platform::FALSE, 0);
  return result != platform::WAIT_TIMEOUT && result != platform::WAIT_OBJECT_0;
}

void task_ended_state::set_thread(std::uint32_t thread_id, wrappers::basic_shared_handle thread) {
  std::lock_guard guard(lock_);
  thread_id_ = thread_id;
  thread_handle_.swap(thread);
  cleared_ = false;
  if (change_events_)
    for (const auto& event : *change_events_) platform::SetEvent(event->get());
}

wrappers::basic_shared_handle task_ended_state::get_thread_handle() {
  std::lock_guard guard(lock_);
  if (cleared_) return empty_holder();
  return thread_handle_;
}

std::shared_ptr<keep_registered> task_ended_state::AddChangeEvent(wrappers::basic_shared_handle event) {
  const HANDLE handle = event->get();
  {
    std::lock_guard guard(lock_);
    if (!change_events_) change_events_ = std::make_unique<std::vector<wrappers::basic_shared_handle>>();
    const bool present = std::any_of(change_events_->begin(), change_events_->end(),
                                     [handle](const auto& e) { return e->get() == handle; });
    if (!present) change_events_->push_back(std::move(event));
  }
  return make_reg_cookie([this, handle] {
    std::lock_guard guard(lock_);
    const auto found = std::find_if(change_events_->begin(), change_events_->end(),
                                    [handle](const auto& e) { return e->get() == handle; });
    if (found != change_events_->end()) change_events_->erase(found);
  });
}

bool task_ended_state::is_holding_thread() const { return thread_id_ == platform::GetCurrentThreadId(); }

// No early answer once the layer reports exit processing: on this platform the other threads
// keep running through the exit handlers, so the tasks that an at-exit action cancels do end,
// and the action must see them end.
bool task_ended_state::wait(std::int64_t microseconds) {
  bool holding = false;
  {
    std::lock_guard guard(lock_);
    holding = is_holding_thread();
  }
  if (holding || microseconds == 0) return is_ended();
  // Signalled already: the wait below would end at once on the event.
  if (ended_.load()) return true;
  const root::deadline until(microseconds);
  const HANDLE ended = ended_event();
  HANDLE change = platform::CreateEventW(nullptr, platform::TRUE, platform::TRUE, nullptr);
  if (change == nullptr) exceptions::throw_last_error("CreateEvent failed");
  const wrappers::basic_shared_handle change_event = wrappers::make_shared_handle(change);
  const auto registration = AddChangeEvent(change_event);
  for (;;) {
    const std::int64_t left = until.remaining_microseconds();
    if (left == 0) return is_ended();
    HANDLE handles[3] = {ended, change, nullptr};
    platform::DWORD count = 2;
    wrappers::basic_shared_handle thread;  // kept open while it is waited on
    {
      std::lock_guard guard(lock_);
      thread = thread_handle_;
      if (handle_of(thread) != nullptr) handles[count++] = thread->get();
      platform::ResetEvent(change);
      holding = is_holding_thread();
    }
    const platform::DWORD milliseconds = root::to_timeout_ms(left);
    // The holding thread cannot end the runnable while it waits here: it answers at once, as
    // at the start, rather than spin until the time runs out.
    if (holding) return is_ended();
    tell_blocking_wait(*this, count);
    const platform::DWORD result = platform::WaitForMultipleObjects(count, handles, platform::FALSE, milliseconds);
    if (result == platform::WAIT_OBJECT_0) return true;
    if (result == platform::WAIT_TIMEOUT) continue;
    if (is_ended()) return true;
  }
}

}  // namespace qel::tasklib::detail

#if QEL_TEST_HOOKS
namespace qel::tasklib::testing {
void set_ended_state_wait_hook(ended_state_wait_hook hook) { detail::g_wait_hook.store(hook); }
}  // namespace qel::tasklib::testing
#endif
