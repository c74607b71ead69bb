// Tasks: runnables that are submitted to a task processor, can be waited for, carry a value
// or an exception, and hand on their continuations when they have run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "mi/interfaces.h"
#include "platform/windef.h"
#include "root/critical_section.h"
#include "root/exceptions.h"
#include "root/modules.h"
#include "tasklib/cancellation/this_task.h"
#include "tasklib/processors/task_processor.h"
#include "tasklib/tasks/run_description.h"
#include "tasklib/tasks/runnable.h"
#include "tasklib/tasks/task_memory.h"
#include "tasklib/tasks_module.h"

namespace qel::tasklib {

class task_container;
class task_container_low_level_ifc;
class task_queue_ifc;

// "The task was already submitted."
class task_is_already_submitted : public exceptions::error {
 public:
  task_is_already_submitted();
  ~task_is_already_submitted() override;
};

// "Return value of task has not been stored yet."
class return_value_not_stored_yet : public exceptions::error {
 public:
  return_value_not_stored_yet();
  ~return_value_not_stored_yet() override;
};

// The exported view of a task.
class task_ifc : public InterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<task_ifc>) const { return 6; }
  virtual std::string get_name() = 0;
  virtual void set_name(std::string name) = 0;
  virtual platform::HMODULE get_module() = 0;
  // Empty when the container is gone.
  virtual std::shared_ptr<task_container_low_level_ifc> get_task_container() = 0;
  virtual void run(bool signal_end) = 0;
  // task_is_already_submitted when another processor that still lives has the task.
  virtual void attach_processor(std::shared_ptr<task_processor_ifc> processor) = 0;
  virtual std::shared_ptr<task_processor_ifc> get_processor() = 0;
  virtual std::shared_ptr<task_processor_ifc> detach_processor() = 0;
  virtual std::shared_ptr<ended_state_ifc> get_ended_state() = 0;
  // True the first time only.
  virtual bool try_mark_executed() = 0;
  virtual void set_task_queue(task_queue_ifc* queue) = 0;
  virtual void add_timing(const run_sample& start, const run_sample& end) = 0;
  virtual void set_timing(const run_statistics& statistics) = 0;
  virtual run_statistics get_timing() = 0;
};

namespace detail {
template <typename T>
class room_allocator;
}  // namespace detail

class basic_task : public runnable, public mi::Exportable<task_ifc> {
  struct ended_state_room;

 public:
  // `module`: the module whose code the task runs. Inline (below).
  basic_task(std::string&& name, platform::HMODULE module);
  // A state made for a worker that never took the task: the worker's reference goes here.
  ~basic_task() override {
    constexpr std::uint64_t unclaimed = ended_state_room::kWorkerRef;
    constexpr std::uint64_t claim = ended_state_room::kWorkerRef | ended_state_room::kHeld;
    if ((ended_state_room_.end().load(std::memory_order_acquire) & claim) == unclaimed)
      ended_state_room_.take_worker_state();
  }

  std::string get_name() override { return name(); }
  void set_name(std::string name) override { rename(std::move(name)); }
  platform::HMODULE get_module() override { return module_; }
  std::shared_ptr<task_container_low_level_ifc> get_task_container() override;
  // Final: a worker runs a task of the library's kind through run_lent, which must be the same run.
  void run(bool signal_end) final { runnable::run(signal_end); }
  void attach_processor(std::shared_ptr<task_processor_ifc> processor) override;
  // The same for a processor that lives while it calls this, given by its weak reference to
  // itself: no shared reference is taken.
  void attach_living_processor(const std::weak_ptr<task_processor_ifc>& processor);
  std::shared_ptr<task_processor_ifc> get_processor() override;
  std::shared_ptr<task_processor_ifc> detach_processor() override;
  std::shared_ptr<ended_state_ifc> get_ended_state() override { return ended_state(); }
  // The mark is a bit of the end word, so that a worker's take marks the task executed and held
  // in one step.
  bool try_mark_executed() final {
    return (ended_state_room_.end().fetch_or(ended_state_room::kExecuted, std::memory_order_acq_rel) &
            ended_state_room::kExecuted) == 0;
  }
  void set_task_queue(task_queue_ifc* queue) override { queue_.store(queue); }
  void add_timing(const run_sample& start, const run_sample& end) override { add_run(start, end); }
  void set_timing(const run_statistics& statistics) override { replace_timing(statistics); }
  run_statistics get_timing() override { return timing(); }

  // Keeps a weak reference to the container and registers the task there (the task must be
  // owned by a shared pointer); an empty pointer clears the reference and registers nothing.
  void set_task_container(const std::shared_ptr<task_container_low_level_ifc>& container);
  // Also lifts a thread that holds the task at a priority below normal back to normal, and
  // runs a task that has not started on the calling thread (where it sees the cancellation).
  bool cancel() override;
  virtual void prepare_continuation() {}
  // Runs a task that has not been executed yet, now, on the calling thread.
  virtual void execute();

  // Queues a continuation, or hands it on at once when this task has run already: submitted
  // to this task's processor, or cancelled when there is none.
  void add_continuation(const std::shared_ptr<basic_task>& continuation);

  // Where the queue of the processor that holds the task keeps its place (that queue alone
  // writes it, under its processor's lock).
  std::atomic<std::uint64_t>& queue_place() { return queue_place_; }

  // The end of a task that a worker of a processor took. No ended state is made for it unless
  // someone asks for one (a wait, a look at the end, a cancel): a worker that runs task after task
  // only marks the end. The mark lives in the task's memory, which the worker keeps (a weak
  // reference) until it has marked: it marks after it dropped its reference to the task, so that
  // whoever the mark wakes finds the task gone when that reference was the last.
  class worker_end {
   public:
    worker_end() = default;
    explicit operator bool() const { return room_ != nullptr; }
    // The worker's reference is dropped: the task's end is marked, and the ended state that
    // someone asked for meanwhile is signalled. Once only.
    void mark_after_drop() noexcept;

   private:
    friend class basic_task;
    explicit worker_end(ended_state_room* room) : room_(room) {}
    ended_state_room* room_ = nullptr;
  };
  // For the worker `worker_id` of a processor: try_mark_executed, and when it answers true, the
  // worker holds the task from now on. `ended` is the task's ended state when it has one (the
  // worker gives it its thread and signals it after the drop, as for any task); otherwise `end`
  // is where the worker marks the end.
  bool take_for_worker(std::uint32_t worker_id, std::shared_ptr<ended_state_ifc>& ended, worker_end& end);

 protected:
  void before_run() override;
  void after_run(std::shared_ptr<runnable>& self) override;
  // In the task's own memory, when the task is owned by a shared pointer; it learns the worker
  // that holds the task, or that the task has ended already.
  std::shared_ptr<ended_state_ifc> make_ended_state() override;
  // A task that is ended at once, holding its value.
  void end_as_completed();

 private:
  static void hand_on(const std::shared_ptr<basic_task>& continuation,
                      const std::shared_ptr<task_processor_ifc>& processor);
  std::shared_ptr<task_ifc> self_as_task() { return {shared_from_this(), static_cast<task_ifc*>(this)}; }

  // Room for the ended state with its shared count, made there the first time the state is asked
  // for when the tasks module is the library's own: the task is then one allocation. The state
  // may outlive the task (a worker signals it after the task is gone, waiters hold it): a weak
  // reference to the task, made in `keeper` with the state, keeps this memory until the state's
  // block is given back. The room also holds the end mark of a task that a worker took (`end`,
  // kept by the worker after the task is gone) and the worker's reference to a state made while
  // the worker held the task or before (`worker_ref`, for the worker to signal after the drop).
  // The task's destructor leaves the room alone, but for a worker's reference that no worker took.
  struct ended_state_room {
    // The bits of `end`; the upper half holds the thread id of the worker, set with kHeld.
    static constexpr std::uint64_t kHeld = 1;       // a worker took the task and will mark its end
    static constexpr std::uint64_t kWorkerRef = 2;  // worker_ref holds the state, for the worker
    static constexpr std::uint64_t kEnded = 4;      // the worker has dropped the task and marked it
    static constexpr std::uint64_t kGiven = 8;      // the state came with the task (ended_state_ is it)
    static constexpr std::uint64_t kExecuted = 16;  // try_mark_executed or a worker's take answered true
    static constexpr int kHolderShift = 32;
    alignas(std::weak_ptr<const void>) std::byte keeper[sizeof(std::weak_ptr<const void>)];
    alignas(std::max_align_t) std::byte bytes[88];
    alignas(std::shared_ptr<ended_state_ifc>) std::byte worker_ref[sizeof(std::shared_ptr<ended_state_ifc>)];
    alignas(std::atomic<std::uint64_t>) std::byte end_word[sizeof(std::atomic<std::uint64_t>)];

    std::atomic<std::uint64_t>& end() { return *std::launder(reinterpret_cast<std::atomic<std::uint64_t>*>(end_word)); }
    std::shared_ptr<ended_state_ifc>& worker_state() {
      return *std::launder(reinterpret_cast<std::shared_ptr<ended_state_ifc>*>(worker_ref));
    }
    // Moves the worker's reference out; the caller owned it by the end's bits.
    std::shared_ptr<ended_state_ifc> take_worker_state() noexcept;
    // Ends the keeper; the memory of the task may go as this returns.
    void release_keeper() noexcept;
  };
  template <typename T>
  friend class detail::room_allocator;
  // Under state_lock(): what the new `state` must know of the task's end (its holding worker, or
  // that it has ended), and the worker's reference to it while a worker is still to end the task.
  void follow_worker_end(const std::shared_ptr<ended_state_ifc>& state);

  const platform::HMODULE module_;
  ended_state_room ended_state_room_;
  // The fields below that say so are guarded by the runnable's state lock: one lock for the
  // little a task guards, so that submitting a task takes it once (the processor and the ended
  // state).
  std::weak_ptr<task_container_low_level_ifc> container_;  // under state_lock()
  std::atomic<task_queue_ifc*> queue_{nullptr};
  std::atomic<std::uint64_t> queue_place_{0};
  std::weak_ptr<task_processor_ifc> processor_;  // under state_lock()
  // In the order added; a vector, which allocates nothing while it stays empty (most tasks).
  std::vector<std::shared_ptr<basic_task>> continuations_;  // under state_lock()
  // Whether a continuation was ever added and whether the task completed: a run that completes
  // a task without continuations takes no lock. A continuation is marked under the lock before
  // it is queued; completing marks first and takes the queue under the lock only when marked.
  static constexpr std::uint8_t kHasContinuations = 1, kCompleted = 2;
  std::atomic<std::uint8_t> continuation_state_{0};
  std::atomic<bool> has_container_{false};  // written under state_lock()
  // What the run did with the thread's description; written and read by the running thread only.
  detail::run_description_kind description_ = detail::run_description_kind::none;
};

namespace detail {
// The tasks module's ended state for a new task, or none when the module is the library's own:
// the task then makes the same kind of state in its own memory. Asking for the module also
// refuses new tasks once it is gone. Asked only while the library's own module is not known to
// live.
std::shared_ptr<ended_state_ifc> module_ended_state();
}  // namespace detail

// Inline, so that a task's constructor stores the virtual table pointers of its exported bases
// at the places its own type fixes; made out of line, it would find each place through the
// construction tables, one dependent load after another.
inline basic_task::basic_task(std::string&& name, platform::HMODULE module)
    : runnable(runnable_kind::task, detail::own_module_lives() ? nullptr : detail::module_ended_state(),
               std::move(name)),
      module_(module) {
  new (ended_state_room_.end_word) std::atomic<std::uint64_t>(has_ended_state() ? ended_state_room::kGiven : 0);
}

// Inline: a worker's call for a task makes it under the processor's lock.
inline bool basic_task::take_for_worker(std::uint32_t worker_id, std::shared_ptr<ended_state_ifc>& ended,
                                        worker_end& end) {
  using room = ended_state_room;
  std::atomic<std::uint64_t>& word = ended_state_room_.end();
  std::uint64_t seen = word.load(std::memory_order_relaxed);
  const std::uint64_t holder = (std::uint64_t{worker_id} << room::kHolderShift) | room::kHeld | room::kExecuted;
  do {
    if ((seen & room::kExecuted) != 0) return false;
  } while (!word.compare_exchange_weak(seen, (seen | holder) & ~room::kWorkerRef, std::memory_order_acq_rel,
                                       std::memory_order_relaxed));
  if ((seen & room::kWorkerRef) != 0)
    ended = ended_state_room_.take_worker_state();
  else if ((seen & room::kGiven) != 0)
    ended = ended_state();
  else
    end = worker_end(&ended_state_room_);
  return true;
}

inline void basic_task::worker_end::mark_after_drop() noexcept {
  const std::uint64_t seen = room_->end().fetch_or(ended_state_room::kEnded, std::memory_order_acq_rel);
  if ((seen & ended_state_room::kWorkerRef) != 0) room_->take_worker_state()->signal();
}

namespace detail {

// The library's own task behind an exported one, or null. A dynamic_cast walks every base of
// this hierarchy; the offset it found for a type is kept, per thread, for the next task of the
// same type (a producer submits tasks of one type over and over), and that look is inline.
struct known_task_type {
  const std::type_info* type = nullptr;
  bool own = false;
  std::ptrdiff_t offset = 0;  // of the task from its exported view
};
extern constinit thread_local known_task_type t_last_task_type;
basic_task* own_task_of_new_type(task_ifc* task);
inline basic_task* own_task(task_ifc* task) {
  if (task == nullptr) return nullptr;
  const known_task_type& last = t_last_task_type;
  if (last.type != &typeid(*task)) return own_task_of_new_type(task);
  return last.own ? reinterpret_cast<basic_task*>(reinterpret_cast<std::byte*>(task) + last.offset) : nullptr;
}

// A task's cancellation side, or null for a task that cannot be cancelled.
inline cancellation_ifc* as_cancellation(const std::shared_ptr<task_ifc>& task) {
  return dynamic_cast<cancellation_ifc*>(task.get());
}

inline void cancel_task(const std::shared_ptr<task_ifc>& task) {
  if (cancellation_ifc* cancellation = as_cancellation(task)) cancellation->cancel();
}

// The empty type stands for no value.
template <typename T>
using stored_value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
class task_with_value : public basic_task {
 public:
  using basic_task::basic_task;

  bool value_stored() const { return value_stored_.load(std::memory_order_acquire) != 0; }

  // Waits without limit, then rethrows the task's exception or returns its value.
  T get() {
    if (!value_stored()) wait(no_timeout);
    if (std::exception_ptr exception = stored_exception()) {
      mark_observed();
      std::rethrow_exception(exception);
    }
    if (!value_stored()) throw return_value_not_stored_yet();
    if constexpr (!std::is_void_v<T>) return value_;
  }

  // A task that holds `value` and is ended already.
  void end_with_value(stored_value<T> value) {
    value_ = std::move(value);
    value_stored_.store(1, std::memory_order_release);
    end_as_completed();
  }

 protected:
  template <typename F>
  void store_result(F& function) {
    if constexpr (std::is_void_v<T>) {
      function();
    } else {
      value_ = function();
    }
  }
  void mark_value_stored() { value_stored_.store(1, std::memory_order_release); }

 private:
  std::atomic<std::uint8_t> value_stored_{0};
  stored_value<T> value_{};
};

// Checks the cancellation of the calling thread's work before the function runs.
inline void throw_if_cancelled() {
  if (get_this_task_cancellation()->is_cancelled()) throw_canceled();
}
// Reverts the impersonation that a body left behind, turning a failure into a dump request; the
// task's name is taken only then. For a thread that impersonates after the body.
void revert_leftover_of_body(const runnable& task) noexcept;

// A task whose body is a function object returning T.
template <typename T, typename F>
class task_with_proc final : public task_with_value<T> {
 public:
  task_with_proc(std::string name, F function, platform::HMODULE module = root::get_module_handle_from_address(nullptr))
      : task_with_value<T>(std::move(name), module), function_(std::move(function)) {}

 protected:
  void run_body() override {
    const bool check = !thread_impersonates();
    throw_if_cancelled();
    this->store_result(function_);
    if (check && thread_impersonates()) revert_leftover_of_body(*this);
    this->mark_value_stored();
  }
  // run_body makes the check itself.
  void check_impersonation(std::uint32_t) override {}

 private:
  F function_;
};

template <typename T>
class task_of_value final : public task_with_value<T> {
 public:
  using task_with_value<T>::task_with_value;

 protected:
  void run_body() override {}
};

}  // namespace detail

// Where a continuation is registered: the container's low-level container, or none.
std::shared_ptr<task_container_low_level_ifc> low_level_container_of(const std::shared_ptr<task_container>& container);

// The handle callers keep.
template <typename T>
class task {
 public:
  task() = default;
  explicit task(std::shared_ptr<detail::task_with_value<T>> object) : object_(std::move(object)) {}

  T get() const { return object_->get(); }
  bool wait(std::int64_t microseconds) const { return object_->wait(microseconds); }
  const std::shared_ptr<detail::task_with_value<T>>& object() const { return object_; }
  detail::task_with_value<T>* operator->() const { return object_.get(); }
  explicit operator bool() const { return static_cast<bool>(object_); }

  // A continuation that calls `function` with this task once it has run, registered in the
  // container (may be empty).
  template <typename F>
  auto then(const std::shared_ptr<task_container>& container, F function) const {
    return then(container, std::string(), std::move(function));
  }
  template <typename F>
  auto then(const std::shared_ptr<task_container>& container, std::string name, F function) const;

 private:
  std::shared_ptr<detail::task_with_value<T>> object_;
};

namespace detail {

// A continuation: runs F with the predecessor's handle.
template <typename P, typename R, typename F>
class appended_task final : public task_with_value<R> {
 public:
  appended_task(std::string name, const std::shared_ptr<task_with_value<P>>& predecessor, F function)
      : task_with_value<R>(std::move(name), predecessor->get_module()),
        predecessor_(predecessor),
        function_(std::move(function)) {}

  void prepare_continuation() override { strong_ = predecessor_.lock(); }

 protected:
  void run_body() override {
    std::shared_ptr<task_with_value<P>> predecessor = strong_ ? std::move(strong_) : predecessor_.lock();
    strong_.reset();
    // A continuation that is cancelled (its predecessor had no processor) does not run F.
    throw_if_cancelled();
    auto call = [&] { return function_(task<P>(std::move(predecessor))); };
    this->store_result(call);
    this->mark_value_stored();
  }

 private:
  std::weak_ptr<task_with_value<P>> predecessor_;
  std::shared_ptr<task_with_value<P>> strong_;
  F function_;
};

}  // namespace detail

template <typename T>
template <typename F>
auto task<T>::then(const std::shared_ptr<task_container>& container, std::string name, F function) const {
  using R = std::invoke_result_t<F&, task<T>>;
  auto continuation =
      detail::make_task_object<detail::appended_task<T, R, F>>(std::move(name), object_, std::move(function));
  continuation->set_task_container(low_level_container_of(container));
  object_->add_continuation(continuation);
  return task<R>(continuation);
}

// A task that has already ended with `value`, attached to the processor (may be empty).
template <typename T>
task<T> make_ended_task(const std::shared_ptr<task_processor_ifc>& processor, detail::stored_value<T> value = {}) {
  auto object =
      detail::make_task_object<detail::task_of_value<T>>(std::string(), root::get_module_handle_from_address(nullptr));
  if (processor) object->attach_processor(processor);
  object->end_with_value(std::move(value));
  return task<T>(object);
}

}  // namespace qel::tasklib
