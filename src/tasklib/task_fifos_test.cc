/*
 * Compares task_fifos with simple ordered models over long random runs, and covers refusal,
 * removal and requeueing with small fixed cases. The seeds are fixed, so a failing step, named by
 * SCOPED_TRACE, can be repeated. The last test exercises place_index alone, with made-up
 * addresses.
 */
#include "tasklib/task_fifos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <queue>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "tasklib/testing/make_task.h"

namespace qel::tasklib::detail {
namespace task_fifos_test {

std::shared_ptr<task_ifc> new_task() {
  auto made = testing::make_task<void>("queued", [] {});
  // The aliasing constructor shares ownership of the whole task while pointing at its task_ifc
  // part.
  return std::shared_ptr<task_ifc>(made, static_cast<task_ifc*>(made.get()));
}

// The model: the standard priority queue over (urgent, earlier sequence first).
using key = std::tuple<std::uint64_t, std::int64_t, const task_ifc*>;

TEST(TaskFifos, PopOrderFollowsAPriorityQueueOverRandomSubmissions) {
  std::mt19937 random(20261218);
  task_fifos queue;
  std::priority_queue<key> model;
  std::uint64_t sequence = 0;
  std::vector<std::shared_ptr<task_ifc>> keep;
  for (int step = 0; step < 5000; ++step) {
    SCOPED_TRACE(step);
    // Pushes on about two steps in three, so the queue tends to grow while pops are mixed in.
    if (random() % 3 != 0 || model.empty()) {
      auto task = new_task();
      const std::uint64_t urgent = random() % 4 == 0 ? 1 : 0;
      queue.push({task, urgent, 0, sequence});
      // std::priority_queue yields the largest key, so the sequence is negated: of 5 and 7, -5 is
      // larger and 5 leaves first.
      model.push({urgent, -static_cast<std::int64_t>(sequence), task.get()});
      ++sequence;
      // The model holds raw pointers. Keeping the tasks alive stops a later task from reusing an
      // address the model still contains.
      keep.push_back(std::move(task));
    } else {
      const queue_entry popped = queue.pop();
      ASSERT_EQ(popped.task.get(), std::get<2>(model.top()));
      model.pop();
    }
    ASSERT_EQ(queue.size(), model.size());
  }
}

TEST(TaskFifos, RemoveTakesOneTaskAndKeepsTheOrderOfTheRest) {
  task_fifos queue;
  std::vector<std::shared_ptr<task_ifc>> tasks;
  for (std::uint64_t i = 0; i < 64; ++i) {
    tasks.push_back(new_task());
    queue.push({tasks.back(), i % 5 == 0 ? 1u : 0u, 0, i});
  }
  // Task 3 was queued as normal. Offering it as urgent neither moves it nor adds a second entry.
  EXPECT_FALSE(queue.push({tasks[3], 1, 0, 99})) << "queued already";
  // Removes every third task, which takes entries from both rings and leaves holes in their
  // middles.
  for (std::size_t i = 0; i < tasks.size(); i += 3) EXPECT_TRUE(queue.remove(tasks[i].get()));
  EXPECT_FALSE(queue.remove(tasks[0].get())) << "not queued any more";
  // Urgent ones come first, each group in order of submission: 5, 10, 20, 25 and so on, then 1, 2,
  // 4, 7 and so on.
  std::vector<std::uint64_t> expected;
  for (std::uint64_t i = 0; i < 64; i += 5)
    if (i % 3 != 0) expected.push_back(i);
  for (std::uint64_t i = 0; i < 64; ++i)
    if (i % 5 != 0 && i % 3 != 0) expected.push_back(i);
  std::vector<std::uint64_t> popped;
  const auto all = queue.take_all();
  for (const auto& entry : all) popped.push_back(entry.sequence);
  EXPECT_EQ(popped, expected);
  EXPECT_TRUE(queue.empty());
}

// The model of the random steps below: entries in pop order.
struct model_entry {
  std::uint64_t urgent;
  std::uint64_t sequence;
  const task_ifc* task;
  // Places the next entry to pop at begin(). The task itself is not compared, since sequence
  // numbers are unique.
  bool operator<(const model_entry& other) const {
    if (urgent != other.urgent) return urgent > other.urgent;
    return sequence < other.sequence;
  }
};

TEST(TaskFifos, PushPopRemoveAndTopFollowAnOrderedModelOverRandomSteps) {
  std::mt19937 random(20261219);
  task_fifos queue;
  std::set<model_entry> model;
  std::uint64_t sequence = 0;
  std::vector<std::shared_ptr<task_ifc>> keep;
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE(step);
    // Values 0 to 3 push, 4 and 5 pop, 6 and 7 remove. Entries come and go at equal odds, so the
    // queue also runs empty now and then.
    const unsigned choice = random() % 8;
    if (choice < 4 || model.empty()) {
      auto task = new_task();
      const std::uint64_t urgent = random() % 4 == 0 ? 1 : 0;
      // The sequence doubles as the enqueue time, which lets the check of top() below verify that
      // field too.
      ASSERT_TRUE(queue.push({task, urgent, static_cast<std::int64_t>(sequence), sequence}));
      model.insert({urgent, sequence, task.get()});
      ++sequence;
      keep.push_back(std::move(task));
    } else if (choice < 6) {
      const queue_entry popped = queue.pop();
      ASSERT_EQ(popped.task.get(), model.begin()->task);
      EXPECT_EQ(popped.sequence, model.begin()->sequence);
      model.erase(model.begin());
    } else {
      // Any queued task, often one in the middle of its list; then one that is not queued.
      auto chosen = std::next(model.begin(), static_cast<long>(random() % model.size()));
      ASSERT_TRUE(queue.remove(chosen->task));
      // Copied out first, because erasing from the model invalidates `chosen`.
      const task_ifc* removed = chosen->task;
      model.erase(chosen);
      ASSERT_FALSE(queue.remove(removed));
    }
    ASSERT_EQ(queue.size(), model.size());
    ASSERT_EQ(queue.empty(), model.empty());
    if (!model.empty()) {
      ASSERT_EQ(queue.top().task.get(), model.begin()->task);
      EXPECT_EQ(queue.top().enqueued, static_cast<std::int64_t>(model.begin()->sequence));
    }
    // From here on only the queue may be keeping the queued tasks alive, so a lost reference would
    // show in later steps.
    if (step % 997 == 0) keep.clear();  // the queue holds its own references
  }
  const auto all = queue.take_all();
  ASSERT_EQ(all.size(), model.size());
  auto expected = model.begin();
  for (const auto& entry : all) EXPECT_EQ(entry.task.get(), (expected++)->task);
}

TEST(TaskFifos, ATaskTakenOutCanBeQueuedAgainAndAnEmptyOneNever) {
  task_fifos queue;
  const auto task = new_task();
  EXPECT_FALSE(queue.push({nullptr, 0, 0, 0}));
  EXPECT_TRUE(queue.empty());
  // Each push carries a new sequence number, so the value taken out later proves which push the
  // queue holds.
  ASSERT_TRUE(queue.push({task, 0, 0, 1}));
  EXPECT_EQ(queue.pop().task, task);
  ASSERT_TRUE(queue.push({task, 1, 0, 2})) << "popped: queued again";
  ASSERT_TRUE(queue.remove(task.get()));
  ASSERT_TRUE(queue.push({task, 0, 0, 3})) << "removed: queued again";
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.take_all().front().sequence, 3u);
  ASSERT_TRUE(queue.push({task, 0, 0, 4})) << "taken out with the rest: queued again";
}

// Random addresses (never dereferenced), so that runs of occupied slots form, erased in random
// order: every task still there is found at its place after each erase, none that left is.
TEST(TaskFifosPlaceIndex, EveryEraseKeepsTheRestFindable) {
  std::mt19937_64 random(7);
  // Setting bit 4 rules out a null address, and clearing the low four bits gives multiples of 16,
  // as aligned pointers would have.
  std::set<std::uint64_t> distinct;
  while (distinct.size() < 3000) distinct.insert((random() | 16) & ~std::uint64_t{15});
  std::vector<const task_ifc*> tasks;
  for (const std::uint64_t address : distinct) tasks.push_back(reinterpret_cast<const task_ifc*>(address));
  // The set yields ascending addresses; shuffling keeps the insertions from following that order.
  std::shuffle(tasks.begin(), tasks.end(), random);
  place_index index;
  for (std::size_t i = 0; i < tasks.size(); ++i) ASSERT_TRUE(index.insert(tasks[i], i));
  // The refused insert must also leave the old place alone, which the later comparisons with `i`
  // would reveal.
  EXPECT_FALSE(index.insert(tasks[5], 99)) << "there already";
  std::vector<std::size_t> order(tasks.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  std::vector<bool> present(tasks.size(), true);
  for (std::size_t n = 0; n < order.size(); ++n) {
    index.erase(tasks[order[n]]);
    present[order[n]] = false;
    // A full check looks up all 3'000 tasks, so it runs after every 97th erase and after each of
    // the last 20, when the index is nearly empty.
    if (n % 97 != 0 && n + 20 < order.size()) continue;  // a full check now and then
    SCOPED_TRACE(n);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      const std::uint64_t* place = index.find(tasks[i]);
      if (!present[i]) {
        ASSERT_EQ(place, nullptr);
        continue;
      }
      ASSERT_NE(place, nullptr);
      ASSERT_EQ(*place, i);
    }
  }
}

}  // namespace task_fifos_test
}  // namespace qel::tasklib::detail
