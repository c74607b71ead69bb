// The queue of a task processor: a max-heap of entries, urgent ones first and, between equal
// urgency, the earlier pushed first. It also keeps where each task sits, so that taking one
// task out is logarithmic: cancelling a container of n queued tasks removes them one by one.
// A moved entry updates its position through its slot, so the task's hash is taken only on push,
// pop and remove.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace qel::tasklib {
class task_ifc;
}

namespace qel::tasklib::detail {

struct queue_entry {
  std::shared_ptr<task_ifc> task;
  std::uint64_t urgent = 0;
  std::int64_t enqueued = 0;  // unbiased ticks of the push
  // Push order: two pushes within one tick of the clock keep their order.
  std::uint64_t sequence = 0;
  std::uint32_t slot = 0;  // the heap's own: where it keeps the entry's position
};

class task_heap {
 public:
  bool empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }
  const queue_entry& top() const { return heap_.front(); }

  // A task that is queued already stays where it is: false.
  bool push(queue_entry entry);
  queue_entry pop();
  // False when the task is not queued.
  bool remove(const task_ifc* task);
  // Every entry in the order pop would give them; the heap is left empty.
  std::vector<queue_entry> take_all();

 private:
  // Whether a goes before b.
  static bool before(const queue_entry& a, const queue_entry& b) {
    if (a.urgent != b.urgent) return a.urgent > b.urgent;
    return a.sequence < b.sequence;
  }
  void place(std::size_t at, queue_entry entry);
  void sift_up(std::size_t at);
  void sift_down(std::size_t at);
  void erase_at(std::size_t at);

  std::vector<queue_entry> heap_;
  std::unordered_map<const task_ifc*, std::uint32_t> slot_of_;  // of each queued task
  std::vector<std::size_t> position_;                           // by slot: the index in heap_
  std::vector<std::uint32_t> free_slots_;
};

}  // namespace qel::tasklib::detail
