/*
 * Keeps queued entries in a binary heap ordered by `before`, with the ability to remove any task
 * by its address. A lookup goes in two steps: slot_of_ gives the task's slot number, and position_
 * gives that slot's current index in the heap. Entries carry their slot along, so moving one
 * updates a single number rather than the map. Writes into the heap go through `place`, which
 * keeps position_ in step.
 */
#include "tasklib/task_heap.h"

#include <algorithm>
#include <utility>

namespace qel::tasklib::detail {

void task_heap::place(std::size_t at, queue_entry entry) {
  position_[entry.slot] = at;
  heap_[at] = std::move(entry);
}

void task_heap::sift_up(std::size_t at) {
  // Held aside while parents shift down into the gap, so each step moves one entry instead of
  // swapping two.
  queue_entry moving = std::move(heap_[at]);
  while (at > 0) {
    const std::size_t parent = (at - 1) / 2;
    if (!before(moving, heap_[parent])) break;
    place(at, std::move(heap_[parent]));
    at = parent;
  }
  place(at, std::move(moving));
}

void task_heap::sift_down(std::size_t at) {
  queue_entry moving = std::move(heap_[at]);
  const std::size_t count = heap_.size();
  for (;;) {
    std::size_t child = 2 * at + 1;
    if (child >= count) break;
    if (child + 1 < count && before(heap_[child + 1], heap_[child])) ++child;
    if (!before(heap_[child], moving)) break;
    place(at, std::move(heap_[child]));
    at = child;
  }
  place(at, std::move(moving));
}

bool task_heap::push(queue_entry entry) {
  // Makes a slot available and position_ large enough before the task is recorded. A refused
  // duplicate leaves the slot in free_slots_ for the next push.
  if (free_slots_.empty()) free_slots_.push_back(static_cast<std::uint32_t>(position_.size()));
  if (position_.size() <= free_slots_.back()) position_.resize(free_slots_.back() + 1);
  if (!slot_of_.try_emplace(entry.task.get(), free_slots_.back()).second) return false;
  entry.slot = free_slots_.back();
  free_slots_.pop_back();
  try {
    heap_.emplace_back();
  } catch (...) {
    slot_of_.erase(entry.task.get());
    free_slots_.push_back(entry.slot);
    throw;
  }
  place(heap_.size() - 1, std::move(entry));
  sift_up(heap_.size() - 1);
  return true;
}

void task_heap::erase_at(std::size_t at) {
  slot_of_.erase(heap_[at].task.get());
  free_slots_.push_back(heap_[at].slot);
  const std::size_t last = heap_.size() - 1;
  if (at != last) {
    place(at, std::move(heap_[last]));
    heap_.pop_back();
    // The last entry may come from another branch and belong above its new parent. With keys 1,
    // 10, 2, 11, 12, 3, 4, removing 11 puts 4 under 10, so it has to rise.
    if (at > 0 && before(heap_[at], heap_[(at - 1) / 2]))
      sift_up(at);
    else
      sift_down(at);
    return;
  }
  heap_.pop_back();
}

queue_entry task_heap::pop() {
  // Copied rather than moved, because erase_at still reads the task and slot from the heap's
  // front. The heap must not be empty.
  queue_entry result = heap_.front();
  erase_at(0);
  return result;
}

bool task_heap::remove(const task_ifc* task) {
  const auto found = slot_of_.find(task);
  if (found == slot_of_.end()) return false;
  erase_at(position_[found->second]);
  return true;
}

std::vector<queue_entry> task_heap::take_all() {
  std::vector<queue_entry> all = std::move(heap_);
  heap_.clear();
  slot_of_.clear();
  position_.clear();
  free_slots_.clear();
  // A heap's array is only partly ordered, so sorting is what gives the caller the order in which
  // pops would have come.
  std::sort(all.begin(), all.end(), before);
  return all;
}

}  // namespace qel::tasklib::detail
