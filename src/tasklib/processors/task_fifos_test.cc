/*
 * Checks the task queue against simple models, and its address index on its own. Random pushes,
 * pops and removals run beside a standard container that predicts the order, while smaller tests
 * pin down duplicates, stale places and queueing a task again. Most tests run twice, once with the
 * task keeping its place and once with the index doing so, because push, pop and removal take
 * different paths for the two. A long submit-and-remove run bounds the memory that holes may hold.
 */
#include "tasklib/processors/task_fifos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tasklib/testing/make_task.h"

namespace qel::tasklib::detail {
namespace task_fifos_test {

// A queued task keeps its place itself (as the library's tasks do) or leaves it to the index.
enum class kept_by { index, task };
constexpr kept_by kBothWays[] = {kept_by::index, kept_by::task};

// A task together with what `remove` needs to find it: a null `place` sends the queue to its
// index, any other is the record inside the task itself.
struct queued_task {
  std::shared_ptr<task_ifc> task;
  std::atomic<std::uint64_t>* place = nullptr;
  const task_ifc* get() const { return task.get(); }
};

queued_task new_task(kept_by way) {
  auto made = testing::make_task<void>("queued", [] {});
  // The pointer shares ownership with `made` but points at its `task_ifc` part, so the task, and
  // the record within it, live as long as any copy does.
  return {std::shared_ptr<task_ifc>(made, static_cast<task_ifc*>(made.get())),
          way == kept_by::task ? &made->queue_place() : nullptr};
}

queue_entry entry_of(const queued_task& task, std::uint64_t urgent, std::int64_t enqueued, std::uint64_t sequence) {
  return {task.task, urgent, enqueued, sequence, task.place};
}

const char* text_of(kept_by way) { return way == kept_by::task ? "place kept by the task" : "place in the index"; }

// The model: the standard priority queue over (urgent, earlier sequence first).
using key = std::tuple<std::uint64_t, std::int64_t, const task_ifc*>;

void pop_order_follows_a_priority_queue(kept_by way) {
  std::mt19937 random(20261218);
  task_fifos queue;
  std::priority_queue<key> model;
  std::uint64_t sequence = 0;
  // Keeps popped tasks alive, so that no new task gets the address of an old one and the
  // comparison by address stays unambiguous.
  std::vector<queued_task> keep;
  for (int step = 0; step < 5000; ++step) {
    SCOPED_TRACE(step);
    // About two pushes for each pop, so the queue grows over the run; an empty model forces a
    // push, since `pop` needs an entry.
    if (random() % 3 != 0 || model.empty()) {
      auto task = new_task(way);
      const std::uint64_t urgent = random() % 4 == 0 ? 1 : 0;
      queue.push(entry_of(task, urgent, 0, sequence));
      // The standard queue gives its largest key first, so the sequence is negated: of 3 and 7, -3
      // is the larger and leaves first. Sequences differ, so the address does not decide the
      // order.
      model.push({urgent, -static_cast<std::int64_t>(sequence), task.get()});
      ++sequence;
      keep.push_back(std::move(task));
    } else {
      const queue_entry popped = queue.pop();
      ASSERT_EQ(popped.task.get(), std::get<2>(model.top()));
      model.pop();
    }
    ASSERT_EQ(queue.size(), model.size());
  }
}

TEST(TaskFifos, PopOrderFollowsAPriorityQueueOverRandomSubmissions) {
  for (const kept_by way : kBothWays) {
    SCOPED_TRACE(text_of(way));
    pop_order_follows_a_priority_queue(way);
  }
}

TEST(TaskFifos, RemoveTakesOneTaskAndKeepsTheOrderOfTheRest) {
  for (const kept_by way : kBothWays) {
    SCOPED_TRACE(text_of(way));
    task_fifos queue;
    std::vector<queued_task> tasks;
    for (std::uint64_t i = 0; i < 64; ++i) {
      tasks.push_back(new_task(way));
      queue.push(entry_of(tasks.back(), i % 5 == 0 ? 1u : 0u, 0, i));
    }
    // The task waits in the normal list and this push is urgent: it is refused rather than moved
    // to the urgent list.
    EXPECT_FALSE(queue.push(entry_of(tasks[3], 1, 0, 99))) << "queued already";
    // Takes out 22 of the 64 tasks, 17 of them from the 51 normal ones. Holes do not outnumber
    // entries in either list, so nothing closes up and the order is read across holes left in
    // place.
    for (std::size_t i = 0; i < tasks.size(); i += 3) EXPECT_TRUE(queue.remove(tasks[i].get(), tasks[i].place));
    EXPECT_FALSE(queue.remove(tasks[0].get(), tasks[0].place)) << "not queued any more";
    // The urgent tasks are the multiples of 5, and those not divisible by 3 come first: 5, 10, 20,
    // 25, 35, 40, 50, 55. The normal ones follow in push order.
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
}

// The model of the random steps below: entries in pop order.
struct model_entry {
  std::uint64_t urgent;
  std::uint64_t sequence;
  const task_ifc* task;
  bool operator<(const model_entry& other) const {
    // Urgent entries sort before the others, so `begin()` is the entry the queue must give next.
    if (urgent != other.urgent) return urgent > other.urgent;
    return sequence < other.sequence;
  }
};

void push_pop_remove_and_top_follow_an_ordered_model(kept_by way) {
  std::mt19937 random(20261219);
  task_fifos queue;
  std::set<model_entry> model;
  std::uint64_t sequence = 0;
  std::vector<queued_task> keep;
  std::vector<queued_task> queued;  // what the model holds, to remove by
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE(step);
    // Of eight equally likely values four push, two pop and two remove, so the queue tends to stay
    // short and often runs close to empty.
    const unsigned choice = random() % 8;
    if (choice < 4 || model.empty()) {
      auto task = new_task(way);
      const std::uint64_t urgent = random() % 4 == 0 ? 1 : 0;
      // The sequence also goes in as the enqueue time, which lets the check of `top` below tell
      // that the whole entry is the right one.
      ASSERT_TRUE(queue.push(entry_of(task, urgent, static_cast<std::int64_t>(sequence), sequence)));
      model.insert({urgent, sequence, task.get()});
      ++sequence;
      queued.push_back(task);
      keep.push_back(std::move(task));
    } else if (choice < 6) {
      const queue_entry popped = queue.pop();
      ASSERT_EQ(popped.task.get(), model.begin()->task);
      EXPECT_EQ(popped.sequence, model.begin()->sequence);
      model.erase(model.begin());
    } else {
      // Any queued task, often one in the middle of its list; then one that is not queued.
      auto chosen = std::next(model.begin(), static_cast<long>(random() % model.size()));
      // The model knows only the address, but `remove` also needs the task's record. `queued`
      // still owns its tasks, so an address matches just one of them.
      const auto removed = std::find_if(queued.begin(), queued.end(),
                                        [&](const queued_task& task) { return task.get() == chosen->task; });
      ASSERT_NE(removed, queued.end());
      ASSERT_TRUE(queue.remove(removed->get(), removed->place));
      model.erase(chosen);
      // The second removal must fail either way: the index no longer has the task, and a task's
      // own record is stale but not cleared.
      ASSERT_FALSE(queue.remove(removed->get(), removed->place));
    }
    ASSERT_EQ(queue.size(), model.size());
    ASSERT_EQ(queue.empty(), model.empty());
    if (!model.empty()) {
      ASSERT_EQ(queue.top().task.get(), model.begin()->task);
      EXPECT_EQ(queue.top().enqueued, static_cast<std::int64_t>(model.begin()->sequence));
    }
    if (step % 997 == 0) {  // the queue holds its own references
      keep.clear();
      // Drops the tasks that have left the model. Their memory may now serve new tasks, so an
      // index entry left behind for an old address could show up as a refused push.
      std::erase_if(queued, [&](const queued_task& task) {
        return std::none_of(model.begin(), model.end(), [&](const model_entry& m) { return m.task == task.get(); });
      });
    }
  }
  const auto all = queue.take_all();
  // Asserted before the loop, which steps through the model without checking for its end.
  ASSERT_EQ(all.size(), model.size());
  auto expected = model.begin();
  for (const auto& entry : all) EXPECT_EQ(entry.task.get(), (expected++)->task);
}

TEST(TaskFifos, PushPopRemoveAndTopFollowAnOrderedModelOverRandomSteps) {
  for (const kept_by way : kBothWays) {
    SCOPED_TRACE(text_of(way));
    push_pop_remove_and_top_follow_an_ordered_model(way);
  }
}

TEST(TaskFifos, ATaskTakenOutCanBeQueuedAgainAndAnEmptyOneNever) {
  for (const kept_by way : kBothWays) {
    SCOPED_TRACE(text_of(way));
    task_fifos queue;
    const auto task = new_task(way);
    EXPECT_FALSE(queue.push({nullptr, 0, 0, 0}));
    EXPECT_TRUE(queue.empty());
    ASSERT_TRUE(queue.push(entry_of(task, 0, 0, 1)));
    EXPECT_EQ(queue.pop().task, task.task);
    EXPECT_FALSE(queue.remove(task.get(), task.place)) << "popped: not queued";
    // Queued as urgent this time, so the task changes lists and its new place carries the urgent
    // bit; the push after the removal brings it back to the normal list.
    ASSERT_TRUE(queue.push(entry_of(task, 1, 0, 2))) << "popped: queued again";
    ASSERT_TRUE(queue.remove(task.get(), task.place));
    ASSERT_TRUE(queue.push(entry_of(task, 0, 0, 3))) << "removed: queued again";
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.take_all().front().sequence, 3u);
    // Taking everything out restarts the ordinals at 0. A task's own record still says 1, which
    // lies outside the empty list, so this push is not mistaken for a duplicate.
    ASSERT_TRUE(queue.push(entry_of(task, 0, 0, 4))) << "taken out with the rest: queued again";
  }
}

// A task's own record names an ordinal of one ring: once it is stale (popped, removed, taken out
// with the rest), the ordinal may name another task's entry, or none, and must not be taken as
// the task's.
TEST(TaskFifos, AStalePlaceOfATaskNamesNoEntryOfIt) {
  task_fifos queue;
  const auto first = new_task(kept_by::task);
  const auto second = new_task(kept_by::task);
  ASSERT_TRUE(queue.push(entry_of(first, 0, 0, 1)));
  EXPECT_EQ(queue.pop().task, first.task);
  ASSERT_TRUE(queue.push(entry_of(second, 0, 0, 2)));
  // The first task had ordinal 0 and the second has 1. With 1 in both records the ordinal is in
  // the list, and only comparing the task tells them apart.
  first.place->store(second.place->load());  // as if the first had kept the second's place
  EXPECT_FALSE(queue.remove(first.get(), first.place)) << "that entry holds another task";
  ASSERT_TRUE(queue.push(entry_of(first, 0, 0, 3))) << "not held there: queued";
  EXPECT_EQ(queue.size(), 2u);
  queue.take_all();
  // The second's record still says 1, but the list was reset to an empty range, so no ordinal
  // counts as held.
  EXPECT_FALSE(queue.remove(second.get(), second.place)) << "an emptied queue holds no entry";
}

// Which queued task a submit-and-remove cycle takes out again, while the oldest task waits.
enum class taken { newest, the_one_before, any_of_many };

// One pattern of removal. Taking the newest leaves a hole at the back, which is dropped at once;
// the other patterns can leave holes in the middle, which go only when the list closes up or they
// reach an end.
struct cycle_case {
  const char* name;
  taken which;
  bool urgent_too;  // every third submit urgent
};

// The capacity the lists reached over the cycles; what stays queued is checked on the way out.
void submit_and_remove_while_the_oldest_waits(kept_by way, const cycle_case& c) {
  std::mt19937 random(20261224);
  task_fifos queue;
  std::uint64_t sequence = 0;
  // Stays at the front of the normal list throughout, so holes behind it cannot leave by the
  // front.
  const auto oldest = new_task(way);
  ASSERT_TRUE(queue.push(entry_of(oldest, 0, 0, sequence++)));
  std::vector<queued_task> queued;  // besides the oldest, in push order
  // How many tasks besides the oldest must be queued before a random one is taken out, which keeps
  // the queue at about a hundred.
  const std::size_t kept = c.which == taken::any_of_many ? 100 : 1;
  std::size_t most_queued = 0, largest = 0;
  for (int cycle = 0; cycle < 100'000; ++cycle) {
    queued.push_back(new_task(way));
    const std::uint64_t urgent = c.urgent_too && sequence % 3 == 0 ? 1 : 0;
    ASSERT_TRUE(queue.push(entry_of(queued.back(), urgent, 0, sequence++)));
    most_queued = std::max(most_queued, queue.size());
    // An index equal to `queued.size()` means that nothing is removed in this cycle.
    std::size_t victim = queued.size() - 1;
    // The first cycle removes nothing. From then on the previous task goes and the newest stays,
    // so one hole per cycle gathers between the oldest and the newest until the 17th closes them
    // up.
    if (c.which == taken::the_one_before) victim = queued.size() >= 2 ? queued.size() - 2 : queued.size();
    if (c.which == taken::any_of_many) victim = queued.size() > kept ? random() % queued.size() : queued.size();
    if (victim < queued.size()) {
      ASSERT_TRUE(queue.remove(queued[victim].get(), queued[victim].place)) << "cycle " << cycle;
      ASSERT_FALSE(queue.remove(queued[victim].get(), queued[victim].place));
      queued.erase(queued.begin() + static_cast<long>(victim));
    }
    largest = std::max(largest, queue.capacity());
    ASSERT_EQ(queue.size(), queued.size() + 1);
  }
  // Without closing up, taking the one before would stretch the list over 100'001 ordinals, a
  // capacity of 131'072. Here at most 3 tasks are queued, so the limit is 8 * (3 + 16) = 152.
  EXPECT_LE(largest, 8 * (most_queued + 16)) << "holes are reclaimed: " << most_queued << " queued at most";
  // Every task still queued is found at its place, and they leave in the order they came.
  for (std::size_t i = 0; i < queued.size(); i += 2) ASSERT_TRUE(queue.remove(queued[i].get(), queued[i].place));
  // The loop above took out the even positions, which leaves the oldest and the odd ones.
  std::vector<const task_ifc*> expected = {oldest.get()};
  for (std::size_t i = 1; i < queued.size(); i += 2) expected.push_back(queued[i].get());
  const auto all = queue.take_all();
  std::vector<const task_ifc*> left;
  for (const auto& entry : all) left.push_back(entry.task.get());
  // Order is checked here by urgency and sequence. Which tasks are left is checked apart, by
  // sorted address, because `expected` is in push order and does not put urgent tasks first.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const queue_entry& a, const queue_entry& b) {
    return a.urgent != b.urgent ? a.urgent > b.urgent : a.sequence < b.sequence;
  }));
  std::sort(expected.begin(), expected.end());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, expected);
}

TEST(TaskFifos, SubmitAndRemoveWhileTheOldestWaitsReclaimsEveryHole) {
  const cycle_case cases[] = {
      {"the newest taken out", taken::newest, false},
      {"the one before taken out", taken::the_one_before, false},
      {"any of a hundred taken out", taken::any_of_many, false},
      {"any of a hundred taken out, urgent ones among them", taken::any_of_many, true},
  };
  for (const kept_by way : kBothWays)
    for (const cycle_case& c : cases) {
      SCOPED_TRACE(std::string(text_of(way)) + ", " + c.name);
      submit_and_remove_while_the_oldest_waits(way, c);
    }
}

// Random addresses (never dereferenced), so that runs of occupied slots form, erased in random
// order: every task still there is found at its place after each erase, none that left is.
TEST(TaskFifosPlaceIndex, EveryEraseKeepsTheRestFindable) {
  std::mt19937_64 random(7);
  // Setting bit 4 keeps an address from being null, which would mark a free slot; clearing the low
  // four bits gives it the alignment of a real object.
  std::set<std::uint64_t> distinct;
  while (distinct.size() < 3000) distinct.insert((random() | 16) & ~std::uint64_t{15});
  std::vector<const task_ifc*> tasks;
  for (const std::uint64_t address : distinct) tasks.push_back(reinterpret_cast<const task_ifc*>(address));
  // The set yields ascending addresses, so they are shuffled to insert them in no particular
  // order.
  std::shuffle(tasks.begin(), tasks.end(), random);
  place_index index;
  // The place is the task's position here, so a later look-up can tell whether an entry kept its
  // own place. The table grows from 64 to 8192 slots on the way, as 3000 tasks would more than
  // half fill 4096.
  for (std::size_t i = 0; i < tasks.size(); ++i) ASSERT_TRUE(index.insert(tasks[i], i));
  EXPECT_FALSE(index.insert(tasks[5], 99)) << "there already";
  std::vector<std::size_t> order(tasks.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  std::vector<bool> present(tasks.size(), true);
  for (std::size_t n = 0; n < order.size(); ++n) {
    index.erase(tasks[order[n]]);
    present[order[n]] = false;
    // A full check looks up all 3000 tasks, so it runs at every 97th erase and at each of the last
    // 20, where the table runs empty.
    if (n % 97 != 0 && n + 20 < order.size()) continue;  // a full check now and then
    SCOPED_TRACE(n);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      const std::uint64_t* place = index.find(tasks[i]);
      if (!present[i]) {
        ASSERT_EQ(place, nullptr);
        continue;
      }
      ASSERT_NE(place, nullptr);
      // An erase may move other entries back into the freed slot, and each must take its place
      // along with its address.
      ASSERT_EQ(*place, i);
    }
  }
}

}  // namespace task_fifos_test
}  // namespace qel::tasklib::detail
