#include "tasklib/tasks/ended_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/handleapi.h"
#include "platform/processthreadsapi.h"
#include "platform/synchapi.h"
#include "tasklib/cancellation/this_task.h"
#include "tasklib/testing/holding_thread.h"

namespace qel::tasklib {
namespace {

using detail::task_ended_state;

using testing::holding_thread;

TEST(TaskEndedState, WaitZeroAndSignal) {
  task_ended_state state;
  EXPECT_FALSE(state.wait(0));
  EXPECT_FALSE(state.is_ended());
  state.signal();
  EXPECT_TRUE(state.wait(0));
  EXPECT_TRUE(state.wait(no_timeout));
  EXPECT_TRUE(state.is_ended());
}

// Nobody looked at the end before the signal: every look afterwards sees it, whichever comes
// first (each row is a fresh state).
TEST(TaskEndedState, ASignalBeforeTheFirstLookIsSeenByEveryLook) {
  const struct {
    const char* first_look;
    bool (*look)(task_ended_state&);
  } rows[] = {
      {"is_ended", [](task_ended_state& s) { return s.is_ended(); }},
      {"wait(0)", [](task_ended_state& s) { return s.wait(0); }},
      {"a long wait", [](task_ended_state& s) { return s.wait(10'000'000); }},
      {"thread_exited is false", [](task_ended_state& s) { return !s.thread_exited(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first_look);
    task_ended_state state;
    holding_thread holder;
    state.set_thread(holder.id(), holder.handle());
    state.signal();
    EXPECT_TRUE(row.look(state));
    EXPECT_TRUE(state.is_ended());
    EXPECT_TRUE(state.wait(10'000'000));
    EXPECT_FALSE(state.thread_exited());
  }
}

// Looks at the end before anyone has waited (the state has made no event yet) answer from the
// signal and from the holding thread, as looks after a wait do.
TEST(TaskEndedStateConcurrency, LooksBeforeAnyWaitSeeTheSignalAndTheHoldersEnd) {
  task_ended_state signalled;
  signalled.signal();
  EXPECT_TRUE(signalled.is_ended());

  task_ended_state abandoned;
  holding_thread holder;
  abandoned.set_thread(holder.id(), holder.handle());
  EXPECT_FALSE(abandoned.is_ended());
  holder.end();
  EXPECT_TRUE(abandoned.is_ended()) << "its thread ended without a signal";
  EXPECT_TRUE(abandoned.wait(0));
}

TEST(TaskEndedState, TheHoldingThreadNeverBlocks) {
  task_ended_state state;
  state.set_thread(platform::GetCurrentThreadId(), wrappers::make_shared_handle(nullptr));
  EXPECT_FALSE(state.wait(no_timeout));
  EXPECT_FALSE(state.thread_exited());
}

TEST(TaskEndedStateConcurrency, WaitWithoutLimitEndsWhenAnotherThreadSignals) {
  task_ended_state state;
  std::atomic<bool> answer{false};
  std::thread waiter([&] { answer = state.wait(no_timeout); });
  state.signal();
  waiter.join();
  EXPECT_TRUE(answer);
}

TEST(TaskEndedStateConcurrency, HoldingThreadThatEndsWithoutSignallingEndsTheWait) {
  task_ended_state state;
  holding_thread holder;
  state.set_thread(holder.id(), holder.handle());
  EXPECT_EQ(state.get_thread_handle(), holder.handle());
  EXPECT_FALSE(state.is_ended());
  EXPECT_FALSE(state.thread_exited());
  std::atomic<bool> answer{false};
  std::thread waiter([&] { answer = state.wait(no_timeout); });
  holder.end();
  waiter.join();
  EXPECT_TRUE(answer);
  EXPECT_TRUE(state.is_ended());
  EXPECT_TRUE(state.thread_exited());
}

// The waiter starts while no thread holds the task; the wait follows set_thread to the new
// holder, whose death then ends it.
TEST(TaskEndedStateConcurrency, WaitFollowsTheTaskToAnotherThread) {
  task_ended_state state;
  holding_thread first;
  holding_thread second;
  state.set_thread(first.id(), first.handle());
  std::atomic<bool> answer{false};
  std::thread waiter([&] { answer = state.wait(no_timeout); });
  state.set_thread(second.id(), second.handle());
  first.end();  // the old holder no longer counts
  EXPECT_FALSE(state.is_ended());
  second.end();
  waiter.join();
  EXPECT_TRUE(answer);
}

TEST(TaskEndedStateConcurrency, SignalClearsTheHolder) {
  task_ended_state state;
  holding_thread holder;
  state.set_thread(holder.id(), holder.handle());
  std::thread([&] { state.signal(); }).join();
  const auto handle = state.get_thread_handle();
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(*handle) << "an empty holder";
  EXPECT_TRUE(state.wait(no_timeout));
}

}  // namespace
}  // namespace qel::tasklib
