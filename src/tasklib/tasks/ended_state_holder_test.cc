// A wait on a task's ended state follows the task to its new holding thread: a change of the
// holder wakes the waiter, which then waits on the new holder.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/synchapi.h"
#include "tasklib/cancellation/this_task.h"
#include "tasklib/tasks/ended_state.h"
#include "tasklib/testing/ended_state_wait_hook.h"
#include "tasklib/testing/holding_thread.h"
#include "tasklib/testing/pool_support.h"

namespace qel::tasklib {
namespace ended_state_holder_test {

using detail::task_ended_state;
using testing::gate;
using testing::holding_thread;

// Counts the blocking waits of the watched state's waiter on a holding thread; the gate of the
// first and of the second opens when it comes.
struct blocking_watch {
  static std::atomic<const task_ended_state*>& watched() {
    static std::atomic<const task_ended_state*> state{nullptr};
    return state;
  }
  static std::atomic<int>& blocks() {
    static std::atomic<int> count{0};
    return count;
  }
  static gate& block(int number) {
    static gate first, second;
    return number == 1 ? first : second;
  }
  static void seen(const task_ended_state& state, std::uint32_t handles) {
    if (&state != watched().load() || handles != 3) return;
    const int number = blocks().fetch_add(1) + 1;
    if (number <= 2) block(number).open();
  }

  explicit blocking_watch(const task_ended_state& state) {
    watched().store(&state);
    testing::set_ended_state_wait_hook(&seen);
  }
  ~blocking_watch() {
    testing::set_ended_state_wait_hook(nullptr);
    watched().store(nullptr);
  }
  blocking_watch(const blocking_watch&) = delete;
  blocking_watch& operator=(const blocking_watch&) = delete;
};

// The waiter blocks on the first holder; the task moves to a second one, which dies without
// ending it while the first lives on. The change of holder wakes the waiter, which then blocks
// on the second holder, so that its death ends the wait.
TEST(TaskEndedStateConcurrency, ANewHolderThatDiesWhileTheOldLivesEndsTheWait) {
  task_ended_state state;
  holding_thread first;
  holding_thread second;
  state.set_thread(first.id(), first.handle());
  const blocking_watch watch(state);
  gate answered;
  std::atomic<bool> answer{false};
  std::thread waiter([&] {
    answer = state.wait(no_timeout);
    answered.open();
  });
  ASSERT_TRUE(blocking_watch::block(1).wait()) << "the waiter waits on the first holder";
  state.set_thread(second.id(), second.handle());
  const bool woken = blocking_watch::block(2).wait();
  EXPECT_TRUE(woken) << "the change of holder woke the waiter, which waits again";
  EXPECT_FALSE(answer.load());
  second.end();
  const bool ended_in_time = answered.wait();
  EXPECT_TRUE(ended_in_time) << "the second holder's death ends the wait";
  EXPECT_TRUE(answer.load());
  EXPECT_TRUE(state.is_ended());
  first.end();  // lets a waiter that missed the change go
  waiter.join();
}

}  // namespace ended_state_holder_test
}  // namespace qel::tasklib
