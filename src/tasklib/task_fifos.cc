/*
 * Queues tasks in two first-in, first-out rings, the urgent one served before the normal one, and
 * records each task's place so that it can be removed from the middle without a search. A place is
 * an ordinal that does not change while the entry is queued, plus a bit that names the ring.
 * Removal leaves a hole, an entry without a task. Pop and remove drop holes that reach the front,
 * so a ring that is not empty starts with a real task.
 */
#include "tasklib/task_fifos.h"

#include <utility>

namespace qel::tasklib::detail {

void entry_ring::grow() {
  // The size stays a power of two, so size minus one works as a mask. Entries keep their ordinals,
  // hence recorded places stay right: ordinal 20 moves to slot 20 & 31 = 20.
  std::vector<queue_entry> larger(buffer_.empty() ? 16 : 2 * buffer_.size());
  const std::size_t larger_mask = larger.size() - 1;
  for (std::uint64_t ordinal = head_; ordinal != tail_; ++ordinal)
    larger[ordinal & larger_mask] = std::move(at(ordinal));
  buffer_.swap(larger);
}

void entry_ring::push_back(queue_entry entry) {
  if (tail_ - head_ == buffer_.size()) grow();
  at(tail_) = std::move(entry);
  ++tail_;
}

queue_entry entry_ring::pop_front() {
  queue_entry entry = std::move(front());
  front() = queue_entry{};
  ++head_;
  return entry;
}

void entry_ring::drop_front_holes() {
  while (!empty() && !front().task) ++head_;
}

void entry_ring::clear() {
  buffer_.clear();
  head_ = tail_ = 0;
}

bool task_fifos::push(queue_entry entry) {
  if (!entry.task) return false;
  entry_ring& ring = entry.urgent != 0 ? urgent_ : normal_;
  const std::uint64_t place = ring.next_ordinal() | (entry.urgent != 0 ? kUrgentBit : 0);
  const task_ifc* key = entry.task.get();
  // Recording the place first also detects a task that is queued already. If the ring then fails
  // to grow, the record is taken back.
  if (!place_of_.try_emplace(key, place).second) return false;
  try {
    ring.push_back(std::move(entry));
  } catch (...) {
    place_of_.erase(key);
    throw;
  }
  ++live_;
  return true;
}

// The queue must not be empty.
queue_entry task_fifos::pop() {
  entry_ring& ring = urgent_.empty() ? normal_ : urgent_;
  queue_entry entry = ring.pop_front();
  ring.drop_front_holes();
  place_of_.erase(entry.task.get());
  --live_;
  return entry;
}

bool task_fifos::remove(const task_ifc* task) {
  const auto found = place_of_.find(task);
  if (found == place_of_.end()) return false;
  entry_ring& ring = ring_of(found->second);
  ring.at(found->second & ~kUrgentBit) = queue_entry{};
  ring.drop_front_holes();
  place_of_.erase(found);
  --live_;
  return true;
}

std::vector<queue_entry> task_fifos::take_all() {
  std::vector<queue_entry> all;
  all.reserve(live_);
  for (entry_ring* ring : {&urgent_, &normal_}) {
    while (!ring->empty()) {
      queue_entry entry = ring->pop_front();
      if (entry.task) all.push_back(std::move(entry));
    }
    ring->clear();
  }
  // Clearing the rings restarts their ordinals at 0, so old places must go too.
  place_of_.clear();
  live_ = 0;
  return all;
}

}  // namespace qel::tasklib::detail
