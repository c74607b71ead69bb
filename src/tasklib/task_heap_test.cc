/*
 * Checks the heap's order against a standard priority queue fed the same random pushes and pops,
 * and, after removals, against a list worked out from the indexes. The tests number their pushes
 * themselves, because the heap settles equal urgency by the sequence it is given.
 */
#include "tasklib/task_heap.h"

#include <gtest/gtest.h>

#include <queue>
#include <random>
#include <tuple>
#include <vector>

#include "tasklib/testing/make_task.h"

namespace qel::tasklib::detail {
namespace task_heap_test {

std::shared_ptr<task_ifc> new_task() {
  auto made = testing::make_task<void>("heap", [] {});
  // Shares the ownership of made while pointing at its task_ifc base.
  return std::shared_ptr<task_ifc>(made, static_cast<task_ifc*>(made.get()));
}

// The model: the standard priority queue over (urgent, earlier sequence first).
using key = std::tuple<std::uint64_t, std::int64_t, const task_ifc*>;

TEST(TaskHeap, PopOrderFollowsAPriorityQueueOverRandomSubmissions) {
  std::mt19937 random(20261218);
  task_heap heap;
  std::priority_queue<key> model;
  std::uint64_t sequence = 0;
  // Holds every task to the end, so no address is used twice while the model compares raw
  // pointers.
  std::vector<std::shared_ptr<task_ifc>> keep;
  for (int step = 0; step < 5000; ++step) {
    SCOPED_TRACE(step);
    // An empty model forces a push, so pop is not called on an empty heap.
    if (random() % 3 != 0 || model.empty()) {
      auto task = new_task();
      const std::uint64_t urgent = random() % 4 == 0 ? 1 : 0;
      heap.push({task, urgent, 0, sequence});
      // Negated because the model gives the greatest key first: at equal urgency -3 beats -7, so
      // push 3 leaves before push 7.
      model.push({urgent, -static_cast<std::int64_t>(sequence), task.get()});
      ++sequence;
      keep.push_back(std::move(task));
    } else {
      const queue_entry popped = heap.pop();
      ASSERT_EQ(popped.task.get(), std::get<2>(model.top()));
      model.pop();
    }
    ASSERT_EQ(heap.size(), model.size());
  }
}

TEST(TaskHeap, RemoveTakesOneTaskAndKeepsTheOrderOfTheRest) {
  task_heap heap;
  std::vector<std::shared_ptr<task_ifc>> tasks;
  for (std::uint64_t i = 0; i < 64; ++i) {
    tasks.push_back(new_task());
    heap.push({tasks.back(), i % 5 == 0 ? 1u : 0u, 0, i});
  }
  EXPECT_FALSE(heap.push({tasks[3], 1, 0, 99})) << "queued already";
  for (std::size_t i = 0; i < tasks.size(); i += 3) EXPECT_TRUE(heap.remove(tasks[i].get()));
  EXPECT_FALSE(heap.remove(tasks[0].get())) << "not queued any more";
  std::vector<std::uint64_t> expected;
  // Urgent survivors come first: 5, 10, 20, 25 and so on, without 0, 15 or 30, which were removed;
  // then 1, 2, 4, 7.
  for (std::uint64_t i = 0; i < 64; i += 5)
    if (i % 3 != 0) expected.push_back(i);
  for (std::uint64_t i = 0; i < 64; ++i)
    if (i % 5 != 0 && i % 3 != 0) expected.push_back(i);
  std::vector<std::uint64_t> popped;
  const auto all = heap.take_all();
  for (const auto& entry : all) popped.push_back(entry.sequence);
  EXPECT_EQ(popped, expected);
  EXPECT_TRUE(heap.empty());
}

}  // namespace task_heap_test
}  // namespace qel::tasklib::detail
