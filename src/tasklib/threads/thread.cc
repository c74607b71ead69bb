/*
 * Runs named threads, each on an OS thread of its own, and lets other threads wake, cancel and
 * wait for them. start creates the OS thread suspended, shares its handle with the ended state and
 * enters it in the registry, then resumes it; procedure calls run, and the hooks before_run and
 * after_run mark the beginning and the end. Sleeping and waking go through one event per thread,
 * while a race between cancelling and beginning is settled by the flags of the ended state. The
 * registry holds thread objects weakly but their ended states strongly, so a wait for all threads
 * can outlast the objects themselves.
 */
#include "tasklib/threads/thread.h"

#include <algorithm>
#include <mutex>

#include "lifetime/at_exit.h"
#include "lifetime/longevities.h"
#include "lifetime/singleton.h"
#include "log/log_client.h"
#include "mi/version_check.h"
#include "platform/handleapi.h"
#include "platform/libloaderapi.h"
#include "platform/ntldr.h"
#include "platform/processthreadsapi.h"
#include "platform/synchapi.h"
#include "platform/winerror.h"
#include "platform/winternl.h"
#include "root/deadline.h"
#include "root/modules.h"
#include "root/systools.h"
#include "root/text.h"
#include "tasklib/threads/thread_description.h"

namespace qel::tasklib {
namespace {

#define QEL_SITE QEL_LOG_SITE("tasks", "E4952F1C")

using platform::HANDLE;

// In microseconds, like the waits for a thread's end; sleep and wait_for_handles take
// milliseconds. After this long without an end, wait_slices stops a thread that has still not
// begun.
constexpr std::int64_t kWaitSlice = 30'000'000;
// 10 ms in which the OS thread may leave after its ended event was set.
constexpr std::int64_t kEventToThreadWait = 10'000;
constinit std::atomic<std::int64_t> g_slice{kWaitSlice};

// Each of the two diagnostics is raised once at most: exchange(true) returns false only to the
// first caller.
std::atomic<bool> g_killed_reported{false};
std::atomic<bool> g_unload_reported{false};

using class_data_singleton =
    lifetime::basic_singleton<thread::ClassData,
                              lifetime::const_longevity_traits<lifetime::longevity::task_thread_data>>;

// The returned handle is borrowed: it stays open only while some shared holder of it lives.
HANDLE handle_of(const wrappers::basic_shared_handle& holder) { return holder ? holder->get() : nullptr; }

// In this program the library is linked into the executable: the check never refuses.
bool library_in_main_executable() {
  return root::get_module_handle_from_address(nullptr) == platform::GetModuleHandleW(nullptr);
}

// Wakes a sleeping thread when a source on the calling thread's stack is cancelled: registered
// with every source of the stack for the time of one sleep or wait, so that cancelling the task
// that sleeps ends its sleep at once. Not needed while the thread sleeps for itself (its own
// cancel wakes it). Added after the sleep's first look at the cancellation: a source cancelled
// before that calls it at once.
class wake_on_cancel final : public cancellation_callback {
 public:
  // The registry belongs to the thread that constructs this object. It is kept so that the
  // destructor takes the callback back from the same one.
  explicit wake_on_cancel(thread& sleeper) : sleeper_(sleeper), registry_(get_this_task_cancellation()) {
    // The cast makes both sides pointers to the same base, since a thread has several and their
    // addresses can differ.
    registered_ = registry_->innermost() != static_cast<cancellation_ifc*>(&sleeper);
    if (registered_) registry_->add_callback_to_all(this);
  }
  ~wake_on_cancel() {
    if (registered_) registry_->remove_callback_from_all(this);
  }
  wake_on_cancel(const wake_on_cancel&) = delete;
  wake_on_cancel& operator=(const wake_on_cancel&) = delete;

  // May run on whichever thread cancels: wake only raises an atomic flag and sets an event.
  void on_cancelled(cancellation_ifc*) override { sleeper_.wake(); }

 private:
  thread& sleeper_;
  this_task_cancellation_ifc* const registry_;
  bool registered_ = false;
};

// The body is never released early, so what it captured lives as long as the thread object, not
// just until the run is over.
class function_thread final : public thread {
 public:
  function_thread(std::string name, std::function<void()> body) : thread(std::move(name)), body_(std::move(body)) {}

 protected:
  void run_body() override { body_(); }

 private:
  std::function<void()> body_;
};

}  // namespace

thread_start_failed::thread_start_failed(const std::string& name, std::int32_t code, std::uint32_t crt_error)
    : exceptions::error(code, ("Thread " + name + ": start failed.").c_str()), crt_error_(crt_error) {}
// For the derived class, which has no Windows error to pass on; the run time's error number stays
// 0.
thread_start_failed::thread_start_failed(const std::string& message) : exceptions::error(message) {}
thread_start_failed::~thread_start_failed() = default;

thread_start_failed_dll_unload::thread_start_failed_dll_unload(const std::string& module_path, const std::string& name)
    : thread_start_failed("Module " + module_path.substr(0, 1023) + ", thread " + name +
                          ": started during module unloading") {}
thread_start_failed_dll_unload::~thread_start_failed_dll_unload() = default;

thread_not_started::thread_not_started() : exceptions::error("Thread not started yet.") {}
thread_not_started::~thread_not_started() = default;

namespace impl {

// The event is manual-reset and starts unset: once signalled it stays so, and a wait begun later
// returns at once too.
thread_ended_state::thread_ended_state() {
  HANDLE event = platform::CreateEventW(nullptr, platform::TRUE, platform::FALSE, nullptr);
  if (event == nullptr) exceptions::throw_last_error("CreateEvent failed");
  event_ = wrappers::make_shared_handle(event);
}

// A failed exchange reloads `current`, so the refused bits are tested again on the newest value.
// With flags 2 (started), try_add(4, 2) returns false and leaves 2; with flags 0 it leaves 4.
// Adding a bit that is already set succeeds, so a repeated signal or cancel does no harm.
bool thread_ended_state::try_add(std::uint32_t bit, std::uint32_t refused) {
  std::uint32_t current = flags_.load();
  do {
    if ((current & refused) != 0) return false;
  } while (!flags_.compare_exchange_weak(current, current | bit));
  return true;
}

void thread_ended_state::signal() {
  // The flag goes up before the event, because after_wait takes a finished wait without this flag
  // for a killed thread.
  try_add(signalled, 0);
  platform::SetEvent(event_->get());
}

void thread_ended_state::set_thread(std::uint32_t thread_id, wrappers::basic_shared_handle thread) {
  std::lock_guard guard(lock_);
  thread_id_ = thread_id;
  thread_ = std::move(thread);
}

// Gives out a share of the holder, so that the caller can wait without the lock and the handle
// stays open meanwhile.
wrappers::basic_shared_handle thread_ended_state::get_thread_handle() {
  std::lock_guard guard(lock_);
  return thread_;
}

// True when the OS thread is gone but its end was never signalled. If both handles are signalled
// the wait reports the lower index, the event, and the answer is false.
bool thread_ended_state::thread_exited() {
  const wrappers::basic_shared_handle thread = get_thread_handle();
  if (handle_of(thread) == nullptr) return false;
  const HANDLE both[2] = {event_->get(), thread->get()};
  const platform::DWORD result = platform::WaitForMultipleObjects(2, both, platform::FALSE, 0);
  return result != platform::WAIT_TIMEOUT && result != platform::WAIT_OBJECT_0;
}

bool thread_ended_state::wait(std::int64_t microseconds) {
  if (platform::RtlDllShutdownInProgress()) return true;
  const wrappers::basic_shared_handle thread = get_thread_handle();
  if (handle_of(thread) == nullptr) throw thread_not_started();
  return wait_slices(microseconds, thread->get());
}

// Waits at most twice: up to one slice, then for all the time left. A wait of 10 s that times out
// returns false after the first; one of 100 s looks at the flags after 30 s and, if the thread has
// started, waits up to 70 s more. Only a wait at least as long as the slice can therefore stop a
// thread that has not begun.
bool thread_ended_state::wait_slices(std::int64_t microseconds, HANDLE thread) {
  const root::deadline until(microseconds);
  const std::int64_t slice = g_slice.load();
  const HANDLE both[2] = {event_->get(), thread};
  platform::DWORD result =
      platform::WaitForMultipleObjects(2, both, platform::FALSE, root::to_timeout_ms(std::min(microseconds, slice)));
  if (result == platform::WAIT_TIMEOUT) {
    if (microseconds < slice) return false;
    if ((flags() & cancelled_before_start) != 0) {
      log::Stream(log::level::error, QEL_SITE)
          << "Thread was cancelled before start and was not ended even after " << kWaitSlice / 1'000'000 << "s.";
      return true;
    }
    // The layer cannot kill a thread: one that has not begun is cancelled before its start
    // instead, so that its body never runs.
    if (try_add(cancelled_before_start, started)) {
      // Releases the other waiters too. The OS thread may still begin later; before_run then finds
      // the flag and returns early.
      signal();
      log::Stream(log::level::error, QEL_SITE)
          << "Thread terminated, unable to start within " << kWaitSlice / 1'000'000 << "s.";
      return true;
    }
    // Reached only when the thread has started, since that is what makes try_add refuse.
    const std::int64_t left = until.remaining_microseconds();
    if (left == 0) return false;
    result = platform::WaitForMultipleObjects(2, both, platform::FALSE, root::to_timeout_ms(left));
    if (result == platform::WAIT_TIMEOUT) return false;
  }
  after_wait(result, thread);
  return true;
}

void thread_ended_state::after_wait(platform::DWORD result, HANDLE thread) {
  // The wait ended although nobody signalled, so the OS thread left without passing through
  // after_run.
  if ((flags() & signalled) == 0 && !g_killed_reported.exchange(true))
    exceptions::raise_diagnostic(thread_exited() ? "Thread was killed" : "Thread ended state mismatch");
  // The event is set while the thread is still on its way out. This short wait usually lets it
  // leave but does not promise it, so cancel_and_wait_exit waits for the handle itself.
  if (result == platform::WAIT_OBJECT_0) platform::WaitForSingleObject(thread, root::to_timeout_ms(kEventToThreadWait));
}

}  // namespace impl

thread::thread(std::string name)
    : runnable(runnable_kind::thread, std::make_shared<impl::thread_ended_state>(), std::move(name)) {
  // Manual-reset as well: a wake that comes before the sleep is kept, and the sleep returns at
  // once.
  wake_event_ = platform::CreateEventW(nullptr, platform::TRUE, platform::FALSE, nullptr);
  if (wake_event_ == nullptr) exceptions::throw_last_error("CreateEvent failed");
}

// Only this object's share of the OS handle is dropped; the ended state has its own, so whoever
// holds that state can go on waiting.
thread::~thread() {
  {
    std::lock_guard guard(handle_lock_);
    handle_.reset();
  }
  platform::CloseHandle(wake_event_);
}

// The shared pointer must exist before start, which calls shared_from_this. If start throws, the
// new object is freed and the caller gets the exception.
std::shared_ptr<thread> thread::create(std::string name, std::function<void()> body) {
  auto created = std::make_shared<function_thread>(std::move(name), std::move(body));
  created->start(0);
  return created;
}

// The result loses its type, so each pointer is first cast to the base that the caller will read
// it as. An unknown id gives null.
void* thread::query_interface(const interface_id& iid) {
  if (iid == sleep_ifc_2::id || iid == sleep_ifc::id) return static_cast<sleep_ifc_2*>(this);
  if (iid == cancellation_ifc::id) return static_cast<cancellation_ifc*>(this);
  if (iid == versioned_ifc::id) return static_cast<cancellation_ifc*>(this);
  return nullptr;
}

wrappers::basic_shared_handle thread::thread_handle() const {
  std::lock_guard guard(handle_lock_);
  return handle_;
}

// Must not be called by the thread itself, which would wait for its own end, nor before start,
// where wait throws thread_not_started.
void thread::cancel_and_wait_exit() {
  cancel();
  wait(no_timeout);
  if (const HANDLE handle = handle_of(thread_handle())) platform::WaitForSingleObject(handle, platform::INFINITE);
}

std::shared_ptr<impl::thread_ended_state> thread::own_ended_state() {
  return std::dynamic_pointer_cast<impl::thread_ended_state>(ended_state());
}

bool thread::cancel() {
  // Must come before wake: a sleeper woken first would find no cancellation, reset the event and
  // could go back to sleep.
  const bool was_cancelled = cancellation_base::cancel();
  // Back to normal scheduling, so that a thread lowered for its work ends soon.
  if (const HANDLE handle = handle_of(thread_handle())) {
    platform::LONG base = platform::THREAD_PRIORITY_NORMAL;
    platform::ULONG io = 2, page = 5;
    if (platform::NtSetInformationThread(handle, platform::ThreadBasePriority, &base, sizeof base) ==
            platform::STATUS_SUCCESS &&
        platform::NtSetInformationThread(handle, platform::ThreadIoPriority, &io, sizeof io) ==
            platform::STATUS_SUCCESS)
      platform::NtSetInformationThread(handle, platform::ThreadPagePriority, &page, sizeof page);
  }
  wake();
  // Succeeds only if before_run has not marked the start. The end is then signalled here, so that
  // waiters need not wait for an OS thread that has yet to begin.
  if (const auto state = own_ended_state())
    if (state->try_add(impl::thread_ended_state::cancelled_before_start, impl::thread_ended_state::started))
      state->signal();
  return was_cancelled;
}

// Looks twice because the reset may wipe out a wake. If a cancel comes between the first look and
// the reset, its event is lost, but the second look sees the cancellation and sets the event
// again. When the first look already finds it, the event is left as it is. Must run on the
// sleeping thread, as the registry is the caller's.
bool thread::cancelled_check() {
  this_task_cancellation_ifc* registry = get_this_task_cancellation();
  if (registry->is_cancelled()) return true;
  platform::ResetEvent(wake_event_);
  if (!registry->is_cancelled()) return false;
  wake();  // the next sleep returns at once
  return true;
}

// True means cancelled; false means that the time ran out or a plain wake came. The callback stays
// registered until after the check, so a cancel during the check still wakes the next sleep.
bool thread::sleep(std::uint32_t milliseconds) {
  const wake_on_cancel woken(*this);
  platform::WaitForSingleObject(wake_event_, milliseconds);
  return cancelled_check();
}

void thread::wake() {
  // Raised first, because reset_raised_wake leaves the event alone while the flag is down.
  // cancelled_check resets the event without lowering the flag, which costs one needless reset at
  // most.
  wake_raised_.store(true);
  platform::SetEvent(wake_event_);
}

// The event is never set while the flag is down; a wake that comes during the reset may be
// dropped, as one that comes just before it.
void thread::reset_raised_wake() {
  if (wake_raised_.exchange(false)) platform::ResetEvent(wake_event_);
}

int thread::wait_for_handles(const HANDLE* handles, std::uint32_t count, std::uint32_t milliseconds) {
  std::vector<HANDLE> all(handles, handles + count);
  // Placed last, so that a signalled handle of the caller is reported before a wake. With count 2
  // the caller's handles have indexes 0 and 1 and the wake event has 2, which is the comparison
  // with WAIT_OBJECT_0 + count below. Windows waits for 64 objects at most, which leaves 63 for
  // the caller.
  all.push_back(wake_event_);
  const wake_on_cancel woken(*this);
  const platform::DWORD result = platform::WaitForMultipleObjects(static_cast<platform::DWORD>(all.size()), all.data(),
                                                                  platform::FALSE, milliseconds);
  // Cancellation outranks whatever ended the wait. Without one, this call also resets the wake
  // event, even if a handle ended the wait.
  if (cancelled_check()) return wait_cancelled;
  if (result == platform::WAIT_OBJECT_0 + count) return wait_woken;
  return detail::wait_result_index(result, count);
}

void thread::start(int priority) {
  priority_ = priority;
  if (lifetime::impl::at_exit_actions::runtime_exiting() && !library_in_main_executable()) {
    if (!g_unload_reported.exchange(true)) exceptions::raise_diagnostic("Thread started at dll unload.");
    throw thread_start_failed_dll_unload(
        mi::detail::module_file_name_of(reinterpret_cast<const void*>(&library_in_main_executable)), name());
  }
  // Throws std::bad_weak_ptr for an object without a shared owner, before anything has been
  // created.
  const auto self = std::static_pointer_cast<thread>(shared_from_this());
  // The new OS thread gets only a raw pointer, so the object holds itself alive; a failed creation
  // must undo this or the object would never be freed.
  keep_alive().assign(self);
  platform::DWORD id = 0;
  // Suspended, so that the id, the handle and the registry entry are in place before the body
  // runs. A thread running at once could end and call remove before add, leaving an entry behind
  // for good.
  const HANDLE handle = platform::CreateThread(nullptr, 0, &procedure, this, platform::CREATE_SUSPENDED, &id);
  if (handle == nullptr) {
    // Read before any other call can overwrite the last error.
    const auto error = static_cast<std::int32_t>(platform::GetLastError());
    keep_alive().assign(nullptr);
    throw thread_start_failed(name(), error, 0);
  }
  const wrappers::basic_shared_handle holder = wrappers::make_shared_handle(handle);
  thread_id_.store(id);
  {
    std::lock_guard guard(handle_lock_);
    handle_ = holder;
  }
  const std::shared_ptr<ended_state_ifc> ended = ended_state();
  ended->set_thread(id, holder);
  ClassData::instance().add(id, self, ended);
  platform::ResumeThread(handle);
}

platform::DWORD thread::procedure(platform::LPVOID parameter) {
  static_cast<thread*>(parameter)->run(true);
  return 0;
}

void thread::before_run() {
  runnable::before_run();
  if (const auto state = own_ended_state()) {
    // Set first, looked at second: either the cancel came earlier and its flag is seen here, or
    // its try_add is refused from now on. The answer therefore cannot change before after_run asks
    // the same question.
    state->try_add(impl::thread_ended_state::started, 0);
    if ((state->flags() & impl::thread_ended_state::cancelled_before_start) != 0) return;
  }
  get_this_task_cancellation()->push(this);
  const std::string own_name = name();
  // Where the function is missing or returns a negative result, the name is given to a debugger
  // instead.
  const auto set = detail::set_thread_description();
  if (set == nullptr || set(platform::GetCurrentThread(), root::to_wide(own_name).c_str()) < 0)
    detail::set_debugger_thread_name(own_name.c_str());
  platform::SetThreadPriority(platform::GetCurrentThread(), priority_);
}

// Unregisters before signalling, so that a waiter released by the event no longer finds this
// thread in the registry. `last` keeps the object alive until the signal is done, and `ended`
// keeps the state alive beyond the object.
void thread::after_run(std::shared_ptr<runnable>& self) {
  const std::shared_ptr<ended_state_ifc> ended = ended_state();
  const auto state = std::dynamic_pointer_cast<impl::thread_ended_state>(ended);
  // A thread cancelled before its start returned early from before_run and pushed nothing, so
  // there is nothing to pop.
  if (!state || (state->flags() & impl::thread_ended_state::cancelled_before_start) == 0) {
    get_this_task_cancellation()->pop(this);
    platform::SetThreadPriority(platform::GetCurrentThread(), platform::THREAD_PRIORITY_HIGHEST);
  }
  ClassData::instance().remove(thread_id_.load());
  const std::shared_ptr<runnable> last = std::move(self);  // run does not signal again
  ended->signal();
}

std::shared_ptr<keep_registered> thread::register_cancellation_callback() {
  // before_run has no result with which to refuse the run, so a thread cancelled before its start
  // is turned away here by the exception.
  if (const auto state = own_ended_state())
    if ((state->flags() & impl::thread_ended_state::cancelled_before_start) != 0) throw canceled_exception();
  return {};
}

// Rethrows to sort by type, so the pointer must not be null. A cancellation is a normal end and is
// not stored; a std::exception is reported and stored; anything else is stored without a report.
void thread::set_exception(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const canceled_exception&) {
    return;
  } catch (const std::exception&) {
    exceptions::raise_diagnostic(("Unhandled exception in thread '" + name() + "'").c_str());
  } catch (...) {
  }
  mark_observed();
  runnable::set_exception(std::move(exception));
}

std::shared_ptr<thread> thread::find(std::uint32_t thread_id) { return ClassData::instance().find(thread_id); }

bool thread::wait_for_all_threads(std::int64_t microseconds) {
  ClassData& registry = ClassData::instance();
  // The empty filter accepts every thread, and true cancels each one before waiting.
  if (!registry.wait_for_threads(microseconds, {}, true)) return false;
  // The caller itself, or a thread signalled before it began, may still be registered.
  if (microseconds != 0 && !registry.empty()) platform::Sleep(100);
  return true;
}

thread::ClassData::ClassData() {
  // Registered along with the registry itself, so the wait at exit exists once the registry has
  // been used.
  lifetime::create_at_exit_action_node(lifetime::longevity::thread_class_data_action,
                                       [] { thread::wait_for_all_threads(no_timeout); });
}

thread::ClassData& thread::ClassData::instance() { return class_data_singleton::instance(); }

void thread::ClassData::add(std::uint32_t thread_id, const std::shared_ptr<thread>& object,
                            std::shared_ptr<ended_state_ifc> ended) {
  const auto state = std::dynamic_pointer_cast<impl::thread_ended_state>(ended);
  std::lock_guard guard(lock_);
  // A thread cancelled during start may have been signalled already; entering it would list a
  // thread that counts as ended.
  if (state && (state->flags() & impl::thread_ended_state::signalled) != 0) return;
  entries_[thread_id] = entry{thread_id, object, std::move(ended)};
}

void thread::ClassData::remove(std::uint32_t thread_id) {
  // Declared before the guard and so destroyed after it: the last share of an ended state is
  // released outside the lock.
  entry removed;
  std::lock_guard guard(lock_);
  const auto found = entries_.find(thread_id);
  if (found == entries_.end()) return;
  removed = std::move(found->second);
  entries_.erase(found);
}

// Null also when the entry is still there but its object is already gone.
std::shared_ptr<thread> thread::ClassData::find(std::uint32_t thread_id) {
  std::lock_guard guard(lock_);
  const auto found = entries_.find(thread_id);
  return found == entries_.end() ? nullptr : found->second.object.lock();
}

// Cancelling and waiting work on this copy without the lock; holding it would keep an ending
// thread from removing itself, and the wait would never finish.
std::vector<thread::ClassData::entry> thread::ClassData::copy() {
  std::lock_guard guard(lock_);
  std::vector<entry> entries;
  entries.reserve(entries_.size());
  for (const auto& [id, e] : entries_) entries.push_back(e);
  return entries;
}

bool thread::ClassData::empty() {
  std::lock_guard guard(lock_);
  return entries_.empty();
}

// Prefers started threads, since a long wait for one that has not begun would stop it. From A (not
// started), B (ended) and C (started) it picks C; without C it picks A. The result points into
// `entries` and is valid only as long as that vector.
const thread::ClassData::entry* thread::ClassData::next_to_wait(const std::vector<entry>& entries,
                                                                const std::function<bool(thread&)>& filter) {
  const std::uint32_t caller = platform::GetCurrentThreadId();
  const entry* not_started = nullptr;
  for (const entry& e : entries) {
    if (e.thread_id == caller || !e.ended) continue;
    if (filter) {
      // With a filter, an entry whose object is gone is skipped, as there is nothing to ask;
      // without one it is still waited for through its ended state.
      const auto object = e.object.lock();
      if (!object || !filter(*object)) continue;
    }
    if (e.ended->is_ended()) continue;
    const auto state = std::dynamic_pointer_cast<impl::thread_ended_state>(e.ended);
    if (!state || (state->flags() & impl::thread_ended_state::started) != 0) return &e;
    if (not_started == nullptr) not_started = &e;
  }
  return not_started;
}

bool thread::ClassData::wait_for_threads(std::int64_t microseconds, const std::function<bool(thread&)>& filter,
                                         bool cancel_each) {
  // One deadline covers all threads: with a limit of 5 s, if the first ends after 3 s, 2 s are
  // left for the rest.
  const root::deadline until(microseconds);
  for (;;) {
    if (platform::RtlDllShutdownInProgress()) return true;
    // Copied anew on each pass, so that threads started during the last wait are cancelled and
    // waited for too.
    const std::vector<entry> entries = copy();
    // This cancels the calling thread as well if it is registered, although next_to_wait never
    // waits for it.
    if (cancel_each)
      for (const entry& e : entries)
        if (const auto alive = e.object.lock(); alive && (!filter || filter(*alive))) alive->cancel();
    const entry* next = next_to_wait(entries, filter);
    if (next == nullptr) return true;
    // Once the time is up, a wait of 0 still looks whether this one has ended meanwhile.
    if (!next->ended->wait(until.remaining_microseconds())) return false;
  }
}

#if QEL_TEST_HOOKS
namespace testing {
// Negative values restore the default too. A wait already under way keeps the slice it read at its
// beginning.
void set_thread_wait_slice(std::int64_t microseconds) { g_slice.store(microseconds > 0 ? microseconds : kWaitSlice); }
}  // namespace testing
#endif

}  // namespace qel::tasklib
