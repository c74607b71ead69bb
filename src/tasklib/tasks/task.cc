#include "tasklib/tasks/task.h"

#include <cxxabi.h>

#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/heapapi.h"
#include "platform/processthreadsapi.h"
#include "platform/winternl.h"
#include "root/text.h"
#include "tasklib/tasks/task_container.h"
#include "tasklib/tasks_module.h"
#include "tasklib/threads/thread_description.h"

namespace qel::tasklib {
namespace {

constexpr platform::ULONG kNormalPagePriority = 5;
constexpr platform::ULONG kNormalIoPriority = 2;

// The tasks module's ended state for a new task, or none when the module is the library's own:
// the task then makes the same kind of state in its own memory. Asking for the module also
// refuses new tasks once it is gone.
std::shared_ptr<ended_state_ifc> module_ended_state() {
  const std::shared_ptr<tasks_core_module> module = get_tasks_core_module();
  tasks_core_module& found = *module;
  if (typeid(found) == typeid(detail::tasks_module_impl)) return nullptr;
  return found.create_ended_state();
}

// Allocates the one block of a shared state from the room of its task, and keeps the task's
// memory while the block lives (the allocator lives in the block); a larger block than the room
// comes from the heap.
template <typename T>
class room_allocator {
 public:
  using value_type = T;
  room_allocator(void* room, std::size_t size, std::weak_ptr<const void> keeper)
      : room_(room), size_(size), keeper_(std::move(keeper)) {}
  template <typename U>
  room_allocator(const room_allocator<U>& other)  // NOLINT: rebinding converts implicitly
      : room_(other.room_), size_(other.size_), keeper_(other.keeper_) {}
  T* allocate(std::size_t count) {
    if (count * sizeof(T) > size_ || alignof(T) > alignof(std::max_align_t)) return std::allocator<T>().allocate(count);
    return static_cast<T*>(room_);
  }
  void deallocate(T* block, std::size_t count) {
    if (block != room_) std::allocator<T>().deallocate(block, count);
  }
  template <typename U>
  bool operator==(const room_allocator<U>& other) const {
    return room_ == other.room_;
  }

 private:
  template <typename U>
  friend class room_allocator;
  void* room_;
  std::size_t size_;
  std::weak_ptr<const void> keeper_;
};

// Read straight into the task's own text, without a temporary copy.
void read_current_thread_description(std::wstring& description) {
  description.clear();
  const auto get = detail::get_thread_description();
  if (get == nullptr) return;
  platform::LPWSTR text = nullptr;
  if (get(platform::GetCurrentThread(), &text) >= 0 && text != nullptr) description.assign(text);
  if (text != nullptr) platform::LocalFree(text);
}

void set_current_thread_description(const std::wstring& description) {
  if (const auto set = detail::set_thread_description()) set(platform::GetCurrentThread(), description.c_str());
}

// The descriptions that the tasks running on the calling thread replaced (innermost last) and
// the texts a run builds, kept per thread: a worker runs task after task, and each run reuses
// their memory instead of making its own.
struct description_texts {
  std::vector<std::wstring> saved;  // [0, depth) in use
  std::size_t depth = 0;
  std::wstring described;  // the description a run sets
  std::string name;        // the name of the last run, and its wide form
  std::wstring wide_name;
  std::string scratch;  // the current run's name
};
thread_local description_texts t_texts;

// The task's name in wide form, converted again only when it differs from the last run's.
const std::wstring& wide_name_of(const runnable& task) {
  description_texts& texts = t_texts;
  task.copy_name(texts.scratch);
  if (texts.scratch != texts.name || texts.wide_name.empty()) {
    texts.wide_name = root::to_wide(texts.scratch);
    texts.name.swap(texts.scratch);
  }
  return texts.wide_name;
}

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

basic_task::basic_task(std::string name, platform::HMODULE module)
    : runnable(runnable_kind::task, module_ended_state(), std::move(name)), module_(module) {}

std::shared_ptr<ended_state_ifc> basic_task::make_ended_state() {
  std::weak_ptr<const void> keeper = weak_from_this();
  // Not owned by a shared pointer (or being destroyed): nothing would keep the room.
  if (keeper.expired()) return runnable::make_ended_state();
  return std::allocate_shared<detail::task_ended_state>(room_allocator<detail::task_ended_state>(
      ended_state_room_.bytes, sizeof ended_state_room_.bytes, std::move(keeper)));
}

std::shared_ptr<task_container_low_level_ifc> basic_task::get_task_container() {
  std::lock_guard guard(container_lock_);
  return container_.lock();
}

void basic_task::set_task_container(const std::shared_ptr<task_container_low_level_ifc>& container) {
  {
    std::lock_guard guard(container_lock_);
    container_ = container;
  }
  if (container) container->add(self_as_task());
}

void basic_task::attach_processor(std::shared_ptr<task_processor_ifc> processor) {
  ended_state();  // made here, on the submitting thread, rather than by the worker that takes the task
  std::lock_guard guard(processor_lock_);
  const std::shared_ptr<task_processor_ifc> current = processor_.lock();
  if (current == processor) return;
  if (current) throw task_is_already_submitted();
  processor_ = processor;
}

std::shared_ptr<task_processor_ifc> basic_task::get_processor() {
  std::lock_guard guard(processor_lock_);
  return processor_.lock();
}

std::shared_ptr<task_processor_ifc> basic_task::detach_processor() {
  std::lock_guard guard(processor_lock_);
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
  description_texts& texts = t_texts;
  if (texts.saved.size() == texts.depth) texts.saved.emplace_back();
  std::wstring& saved = texts.saved[texts.depth++];
  description_saved_ = true;
  read_current_thread_description(saved);
  const std::wstring& own = wide_name_of(*this);
  if (saved.empty()) {
    set_current_thread_description(own);
  } else {
    texts.described.assign(saved).append(L" - ").append(own);
    set_current_thread_description(texts.described);
  }
  get_this_task_cancellation()->push(this);
  runnable::before_run();
}

void basic_task::after_run(std::shared_ptr<runnable>& self) {
  if (is_prepared()) get_this_task_cancellation()->pop(this);
  std::vector<std::shared_ptr<basic_task>> continuations;
  {
    std::lock_guard guard(continuation_lock_);
    completed_ = true;
    continuations.swap(continuations_);
  }
  // The processor is read only for continuations: its count is shared by every worker.
  if (!continuations.empty()) {
    const std::shared_ptr<task_processor_ifc> processor = get_processor();
    for (const auto& continuation : continuations) hand_on(continuation, processor);
  }
  if (const auto container = get_task_container())
    container->remove(std::shared_ptr<task_ifc>(self, static_cast<task_ifc*>(this)));
  if (!std::exchange(description_saved_, false)) return;
  description_texts& texts = t_texts;
  try {
    set_current_thread_description(texts.saved[--texts.depth]);
  } catch (const std::exception&) {
  }
}

std::shared_ptr<keep_registered> basic_task::register_cancellation_callback() {
  auto* registry = query<this_task_cancellation_ifc_2>(get_this_task_cancellation());
  if (registry == nullptr) return {};
  sleep_ifc* sleeper = registry->get_sleeper();
  if (sleeper == nullptr) return {};
  wake_.sleeper = sleeper;
  get_this_task_cancellation()->add_callback_to_all(&wake_);
  wake_registered_ = true;
  if (is_cancelled()) sleeper->wake();
  return {};
}

void basic_task::release_cancellation_callback() {
  if (!std::exchange(wake_registered_, false)) return;
  get_this_task_cancellation()->remove_callback_from_all(&wake_);
}

void basic_task::add_continuation(const std::shared_ptr<basic_task>& continuation) {
  {
    std::lock_guard guard(continuation_lock_);
    if (!completed_) {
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
  {
    std::lock_guard guard(continuation_lock_);
    completed_ = true;
  }
  end_without_run();
}

namespace detail {

void throw_if_cancelled() {
  if (get_this_task_cancellation()->is_cancelled()) throw canceled_exception();
}

void revert_after_body(const std::string& name) noexcept {
  try {
    runnable::revert_leftover_impersonation(name);
  } catch (...) {
    exceptions::raise_exception_dump(nullptr);
  }
}

}  // namespace detail

std::shared_ptr<task_container_low_level_ifc> low_level_container_of(const std::shared_ptr<task_container>& container) {
  return container ? container->get_low_level_container() : nullptr;
}

}  // namespace qel::tasklib
