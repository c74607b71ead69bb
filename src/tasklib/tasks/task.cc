#include "tasklib/tasks/task.h"

#include <cxxabi.h>

#include <new>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/processthreadsapi.h"
#include "platform/winternl.h"
#include "tasklib/tasks/run_description.h"
#include "tasklib/tasks/task_container.h"
#include "tasklib/tasks_module.h"
#include "tasklib/threads/thread.h"

namespace qel::tasklib {
namespace {

constexpr platform::ULONG kNormalPagePriority = 5;
constexpr platform::ULONG kNormalIoPriority = 2;

}  // namespace

namespace detail {

std::shared_ptr<ended_state_ifc> module_ended_state() {
  const std::shared_ptr<tasks_core_module> module = get_tasks_core_module();
  tasks_core_module& found = *module;
  if (typeid(found) != typeid(detail::tasks_module_impl)) return found.create_ended_state();
  detail::note_own_module(static_cast<const detail::tasks_module_impl*>(&found));
  return nullptr;
}

// Allocates the one block of a task's ended state from the room of its task; giving it back
// ends the keeper of the task's memory. Copies hold only the room's address.
template <typename T>
class room_allocator {
 public:
  using value_type = T;
  explicit room_allocator(basic_task::ended_state_room* room) : room_(room) {}
  template <typename U>
  room_allocator(const room_allocator<U>& other)  // NOLINT: rebinding converts implicitly
      : room_(other.room_) {}
  T* allocate(std::size_t count) {
    static_assert(sizeof(T) <= sizeof room_->bytes && alignof(T) <= alignof(std::max_align_t),
                  "the ended state with its shared count left the room of its task");
    if (count != 1) throw std::bad_alloc();
    return reinterpret_cast<T*>(room_->bytes);
  }
  void deallocate(T*, std::size_t) { room_->release_keeper(); }
  template <typename U>
  bool operator==(const room_allocator<U>& other) const {
    return room_ == other.room_;
  }

 private:
  template <typename U>
  friend class room_allocator;
  basic_task::ended_state_room* room_;
};

}  // namespace detail

namespace {

// A thread that holds a cancelled task at a lowered priority is set back to normal, so that the
// task ends soon.
void lift_to_normal(platform::HANDLE thread) {
  const int priority = platform::GetThreadPriority(thread);
  if (priority >= 0) return;  // also THREAD_PRIORITY_ERROR_RETURN
  platform::SetThreadPriority(thread, platform::THREAD_PRIORITY_NORMAL);
  platform::ULONG page = kNormalPagePriority;
  platform::NtSetInformationThread(thread, platform::ThreadPagePriority, &page, sizeof page);
  platform::ULONG io = kNormalIoPriority;
  platform::NtSetInformationThread(thread, platform::ThreadIoPriority, &io, sizeof io);
}

}  // namespace

task_is_already_submitted::task_is_already_submitted() : exceptions::error("The task was already submitted.") {}
task_is_already_submitted::~task_is_already_submitted() = default;

return_value_not_stored_yet::return_value_not_stored_yet()
    : exceptions::error("Return value of task has not been stored yet.") {}
return_value_not_stored_yet::~return_value_not_stored_yet() = default;

void basic_task::ended_state_room::release_keeper() noexcept {
  auto* const made = std::launder(reinterpret_cast<std::weak_ptr<const void>*>(keeper));
  const std::weak_ptr<const void> last = std::move(*made);
  made->~weak_ptr();
}

std::shared_ptr<ended_state_ifc> basic_task::ended_state_room::take_worker_state() noexcept {
  std::shared_ptr<ended_state_ifc>& held = worker_state();
  std::shared_ptr<ended_state_ifc> taken = std::move(held);
  held.~shared_ptr();
  return taken;
}

std::shared_ptr<ended_state_ifc> basic_task::make_ended_state() {
  std::shared_ptr<ended_state_ifc> state;
  std::weak_ptr<const void> keeper = weak_from_this();
  if (keeper.expired()) {
    // Not owned by a shared pointer (or being destroyed): nothing would keep the room.
    state = runnable::make_ended_state();
  } else {
    new (ended_state_room_.keeper) std::weak_ptr<const void>(std::move(keeper));
    try {
      state = std::allocate_shared<detail::task_ended_state>(
          detail::room_allocator<detail::task_ended_state>(&ended_state_room_));
    } catch (...) {
      ended_state_room_.release_keeper();
      throw;
    }
  }
  follow_worker_end(state);
  return state;
}

namespace {

// The handle of the worker thread `id` while it runs, or none once it has ended. A worker that
// asks about the task it holds (its container looks at the end) answers from its own record.
wrappers::basic_shared_handle holder_handle(std::uint32_t id) {
  if (id == platform::GetCurrentThreadId())
    if (const wrappers::basic_shared_handle* own = task_processor::running_worker_handle()) return *own;
  const std::shared_ptr<thread> found = thread::find(id);
  return found ? found->thread_handle() : nullptr;
}

}  // namespace

// A worker marks the end only after it has dropped the task, and leaves the thread registry only
// after that: a holder that is no longer registered has marked the end, which the next look at
// the end sees. The compare-exchange publishes the state to a worker that has not marked yet; a
// worker's thread id that another thread has taken meanwhile belongs to a worker that has
// marked, so the exchange fails and the state is signalled.
void basic_task::follow_worker_end(const std::shared_ptr<ended_state_ifc>& state) {
  using room = ended_state_room;
  std::atomic<std::uint64_t>& end = ended_state_room_.end();
  std::uint64_t seen = end.load(std::memory_order_acquire);
  bool placed = false;
  while ((seen & room::kEnded) == 0) {
    if ((seen & room::kHeld) != 0) {
      const auto id = static_cast<std::uint32_t>(seen >> room::kHolderShift);
      wrappers::basic_shared_handle holder = holder_handle(id);
      if (!holder) {
        seen = end.load(std::memory_order_acquire);
        break;  // the worker is gone, so it has marked the end
      }
      state->set_thread(id, std::move(holder));
    }
    if (!placed) {
      new (ended_state_room_.worker_ref) std::shared_ptr<ended_state_ifc>(state);
      placed = true;
    }
    if (end.compare_exchange_weak(seen, seen | room::kWorkerRef, std::memory_order_acq_rel, std::memory_order_acquire))
      return;
  }
  if (placed) ended_state_room_.take_worker_state();
  state->signal();
}

std::shared_ptr<task_container_low_level_ifc> basic_task::get_task_container() {
  std::lock_guard guard(state_lock());
  return container_.lock();
}

void basic_task::set_task_container(const std::shared_ptr<task_container_low_level_ifc>& container) {
  {
    std::lock_guard guard(state_lock());
    container_ = container;
    has_container_.store(container != nullptr, std::memory_order_release);
  }
  if (container) container->add(self_as_task());
}

void basic_task::attach_processor(std::shared_ptr<task_processor_ifc> processor) {
  // Released after the lock: it may be the last reference to a processor, whose end waits for
  // its workers, which may need this lock.
  std::shared_ptr<task_processor_ifc> current;
  std::lock_guard guard(state_lock());
  current = processor_.lock();
  if (current == processor) return;
  if (current) throw task_is_already_submitted();
  processor_ = processor;
}

void basic_task::attach_living_processor(const std::weak_ptr<task_processor_ifc>& processor) {
  std::lock_guard guard(state_lock());
  const bool same = !processor_.owner_before(processor) && !processor.owner_before(processor_);
  if (same) return;
  if (!processor_.expired()) throw task_is_already_submitted();
  processor_ = processor;
}

std::shared_ptr<task_processor_ifc> basic_task::get_processor() {
  std::lock_guard guard(state_lock());
  return processor_.lock();
}

std::shared_ptr<task_processor_ifc> basic_task::detach_processor() {
  std::lock_guard guard(state_lock());
  std::shared_ptr<task_processor_ifc> current = processor_.lock();
  processor_.reset();
  return current;
}

bool basic_task::cancel() {
  if (cancellation_base::cancel()) return true;
  if (const std::shared_ptr<ended_state_ifc> ended = get_ended_state()) {
    const wrappers::basic_shared_handle thread = ended->get_thread_handle();
    if (thread && *thread) lift_to_normal(thread->get());
  }
  execute();
  return false;
}

void basic_task::execute() {
  if (!try_mark_executed()) return;
  if (const std::shared_ptr<task_processor_ifc> processor = get_processor()) processor->Remove(self_as_task());
  run(true);
}

void basic_task::before_run() {
  description_ = detail::run_description_begin(*this);
  // A task may still be ended after the task data at exit (a container's last holder outlived
  // them cancels it): it then runs without the registry, which has no stack to keep.
  if (this_task_cancellation_ifc* registry = find_this_task_cancellation()) registry->push(this);
  runnable::before_run();
}

void basic_task::after_run(std::shared_ptr<runnable>& self) {
  if (is_prepared())
    if (this_task_cancellation_ifc* registry = find_this_task_cancellation()) registry->pop(this);
  std::vector<std::shared_ptr<basic_task>> continuations;
  if ((continuation_state_.fetch_or(kCompleted) & kHasContinuations) != 0) {
    std::lock_guard guard(state_lock());
    continuations.swap(continuations_);
  }
  // The processor is read only for continuations: its count is shared by every worker.
  if (!continuations.empty()) {
    const std::shared_ptr<task_processor_ifc> processor = get_processor();
    for (const auto& continuation : continuations) hand_on(continuation, processor);
  }
  if (has_container_.load(std::memory_order_acquire))
    if (const auto container = get_task_container())
      container->remove(std::shared_ptr<task_ifc>(self, static_cast<task_ifc*>(this)));
  try {
    detail::run_description_end(std::exchange(description_, detail::run_description_kind::none));
  } catch (const std::exception&) {
  }
}

void basic_task::add_continuation(const std::shared_ptr<basic_task>& continuation) {
  {
    // Marked before it is queued: a run that completes meanwhile then takes it under the lock.
    std::lock_guard guard(state_lock());
    if ((continuation_state_.fetch_or(kHasContinuations) & kCompleted) == 0) {
      continuations_.push_back(continuation);
      return;
    }
  }
  hand_on(continuation, get_processor());
}

void basic_task::hand_on(const std::shared_ptr<basic_task>& continuation,
                         const std::shared_ptr<task_processor_ifc>& processor) {
  if (!processor) {
    continuation->cancel();
    return;
  }
  continuation->prepare_continuation();
  processor->Submit(continuation->self_as_task(), false);
}

void basic_task::end_as_completed() {
  continuation_state_.fetch_or(kCompleted);
  try_mark_executed();
  end_without_run();
}

namespace detail {

constinit thread_local known_task_type t_last_task_type;

basic_task* own_task_of_new_type(task_ifc* task) {
  auto* const view = reinterpret_cast<std::byte*>(task);
  basic_task* const found = dynamic_cast<basic_task*>(task);
  t_last_task_type = {&typeid(*task), found != nullptr,
                      found != nullptr ? reinterpret_cast<std::byte*>(found) - view : 0};
  return found;
}

void revert_leftover_of_body(const runnable& task) noexcept {
  try {
    runnable::revert_leftover_impersonation(task.name());
  } catch (...) {
    exceptions::raise_exception_dump(nullptr);
  }
}

}  // namespace detail

std::shared_ptr<task_container_low_level_ifc> low_level_container_of(const std::shared_ptr<task_container>& container) {
  return container ? container->get_low_level_container() : nullptr;
}

}  // namespace qel::tasklib
