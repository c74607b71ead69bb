/*
 * Holds the less frequent paths of the task queue: growth, removal from the middle, and the index
 * from task to place. A place is an ordinal plus a top bit naming the list, not a slot, so growing
 * a list leaves places valid. Closing up holes does change them, and each moved entry's new place
 * must then be written to the task's own record or to the index. The index, the lists and the live
 * count have to change together.
 */
#include "tasklib/processors/task_fifos.h"

#include <cstdint>
#include <utility>

namespace qel::tasklib::detail {

void entry_ring::grow() {
  std::vector<queue_entry> larger(buffer_.empty() ? 16 : 2 * buffer_.size());
  const std::size_t larger_mask = larger.size() - 1;
  for (std::uint64_t ordinal = head_; ordinal != tail_; ++ordinal)
    larger[ordinal & larger_mask] = std::move(at(ordinal));
  buffer_.swap(larger);
  // Set only now, because `at` in the loop above must still use the old mask: ordinal 18 moves
  // from slot 2 of 16 to slot 18 of 32.
  slots_ = buffer_.size();
}

void entry_ring::make_hole(std::uint64_t ordinal) {
  at(ordinal) = queue_entry{};
  // Counted before the ends are trimmed, since trimming subtracts each hole it drops.
  ++holes_;
  drop_front_holes();
  drop_back_holes();
}

bool entry_ring::holes_outnumber_entries() const {
  // A few holes stay: closing them up for every other removal would cost more than they hold.
  constexpr std::uint64_t kKeptHoles = 16;
  // The span counts holes and entries together: 17 holes among 16 entries close up (34 > 33),
  // among 17 they stay (34 > 34 fails).
  return holes_ > kKeptHoles && 2 * holes_ > tail_ - head_;
}

void entry_ring::drop_back_holes() {
  // Lowering the tail hands the same ordinals out again, so an old place may come to name another
  // task's entry; `holds` therefore compares the task too.
  while (!empty() && !at(tail_ - 1).task) {
    --tail_;
    --holes_;
  }
}

void entry_ring::clear() {
  buffer_.clear();
  slots_ = 0;
  head_ = tail_ = holes_ = 0;
}

std::size_t place_index::home_of(const task_ifc* task) const {
  // Fibonacci hashing of the address: its low bits are alignment, its high bits the same for
  // every task of a heap.
  const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(task));
  return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> 32) & (slots_.size() - 1);
}

std::size_t place_index::slot_of(const task_ifc* task) const {
  // Needs a table that is not empty, which callers check or ensure by growing. The probe ends
  // because at least half the slots are free.
  std::size_t at = home_of(task);
  while (slots_[at].task != nullptr && slots_[at].task != task) at = (at + 1) & (slots_.size() - 1);
  return at;
}

void place_index::grow() {
  std::vector<slot> old(slots_.empty() ? 64 : 2 * slots_.size());
  old.swap(slots_);
  for (const slot& s : old)
    if (s.task != nullptr) slots_[slot_of(s.task)] = s;
}

bool place_index::insert(const task_ifc* task, std::uint64_t place) {
  // Grown before the probe, so that `found` refers to the final table: with 64 slots the 33rd task
  // makes it 128.
  if (2 * (used_ + 1) > slots_.size()) grow();
  slot& found = slots_[slot_of(task)];
  if (found.task != nullptr) return false;
  found = {task, place};
  ++used_;
  return true;
}

const std::uint64_t* place_index::find(const task_ifc* task) const {
  if (slots_.empty()) return nullptr;
  const slot& found = slots_[slot_of(task)];
  return found.task != nullptr ? &found.place : nullptr;
}

void place_index::update(const task_ifc* task, std::uint64_t place) {
  if (slots_.empty()) return;
  slot& found = slots_[slot_of(task)];
  if (found.task != nullptr) found.place = place;
}

// Linear probing without tombstones: the entries after the freed slot that would no longer be
// found from their home move back into it.
void place_index::erase(const task_ifc* task) {
  if (slots_.empty()) return;
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = slot_of(task);
  if (slots_[hole].task == nullptr) return;
  for (std::size_t next = (hole + 1) & mask; slots_[next].task != nullptr; next = (next + 1) & mask) {
    // With the hole at 5 and `next` at 7, an entry whose home is 6 stays (1 < 2), while one whose
    // home is 5 moves, as its probe would stop at the hole.
    const std::size_t home = home_of(slots_[next].task);
    // The entry at `next` may fill the hole when its home is not cyclically in (hole, next].
    const bool reachable_without_hole = ((next - home) & mask) < ((next - hole) & mask);
    if (reachable_without_hole) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = slot{};
  --used_;
}

void place_index::clear() {
  slots_.clear();
  used_ = 0;
}

void task_fifos::take_out(std::uint64_t place) {
  entry_ring& ring = ring_of(place);
  ring.make_hole(place & ~kUrgentBit);
  --live_;
  if (ring.holes_outnumber_entries()) close_holes(ring);
}

void task_fifos::close_holes(entry_ring& ring) {
  const std::uint64_t ring_bit = &ring == &urgent_ ? kUrgentBit : 0;
  ring.close_holes([this, ring_bit](queue_entry& entry, std::uint64_t ordinal) {
    const std::uint64_t place = ordinal | ring_bit;
    if (entry.place != nullptr)
      entry.place->store(place, std::memory_order_relaxed);
    else
      place_of_.update(entry.task.get(), place);
  });
}

bool task_fifos::push_indexed(queue_entry&& entry) {
  entry_ring& ring = entry.urgent != 0 ? urgent_ : normal_;
  const std::uint64_t place = ring.next_ordinal() | (entry.urgent != 0 ? kUrgentBit : 0);
  const task_ifc* key = entry.task.get();
  if (!place_of_.insert(key, place)) return false;
  try {
    // Growing the list can throw; the index must then forget the task, or it would name an entry
    // that was not stored.
    ring.push_back(std::move(entry));
  } catch (...) {
    place_of_.erase(key);
    throw;
  }
  ++live_;
  return true;
}

bool task_fifos::remove(const task_ifc* task, const std::atomic<std::uint64_t>* place) {
  if (place != nullptr) {
    const std::uint64_t at = place->load(std::memory_order_relaxed);
    if (!holds(at, task)) return false;
    take_out(at);
    return true;
  }
  const std::uint64_t* found = place_of_.find(task);
  if (found == nullptr) return false;
  // Copied first, because the erase can overwrite the slot that `found` points into.
  const std::uint64_t at = *found;
  place_of_.erase(task);
  take_out(at);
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
  place_of_.clear();
  live_ = 0;
  return all;
}

}  // namespace qel::tasklib::detail
