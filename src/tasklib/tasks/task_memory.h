// The memory of tasks. A task is made on one thread (the one that submits it) and usually
// destroyed on another (the worker that ran it). Each block of task memory goes back to the
// cache of the thread that made it, and that thread's next task takes it again: the making
// thread takes no lock for a task, and the destroying thread hands its blocks back in batches,
// one locked exchange per batch. The caches are bounded (see task_memory.cc); beyond them, and
// for large tasks, blocks come from and go to the general allocator.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace qel::tasklib::detail {

// Aligned as std::max_align_t.
void* allocate_task_block(std::size_t size);
// `size` as allocated.
void free_task_block(void* block, std::size_t size) noexcept;
// Hands the blocks that the calling thread freed on to the caches of the threads that made them
// now, rather than with its next batch (a worker that goes idle).
void pass_on_freed_task_blocks() noexcept;

template <typename T>
class task_allocator {
 public:
  using value_type = T;
  task_allocator() = default;
  template <typename U>
  task_allocator(const task_allocator<U>&) {}  // NOLINT: rebinding converts implicitly
  T* allocate(std::size_t count) {
    static_assert(alignof(T) <= alignof(std::max_align_t), "a task block is aligned as std::max_align_t");
    return static_cast<T*>(allocate_task_block(count * sizeof(T)));
  }
  void deallocate(T* block, std::size_t count) noexcept { free_task_block(block, count * sizeof(T)); }
  template <typename U>
  bool operator==(const task_allocator<U>&) const {
    return true;
  }
};

// A task and its shared count in one block of task memory.
template <typename Task, typename... Args>
std::shared_ptr<Task> make_task_object(Args&&... args) {
  return std::allocate_shared<Task>(task_allocator<Task>(), std::forward<Args>(args)...);
}

}  // namespace qel::tasklib::detail
