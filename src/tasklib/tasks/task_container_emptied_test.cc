// A container whose last task leaves just as the wait for it runs out: wait_all finds nothing
// left to name, takes the task as ended and goes on to wait for its end. And a task whose end is
// replaced while it is waited for.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tasklib/tasks/task_container.h"
#include "tasklib/testing/diagnostic_recorder.h"
#include "tasklib/testing/make_task.h"

namespace qel::tasklib {
namespace task_container_emptied_test {

using testing::make_task;

std::shared_ptr<task_ifc> as_task(const std::shared_ptr<basic_task>& task) {
  return {task, static_cast<task_ifc*>(task.get())};
}

// An end of no thread that the test's own wait ends.
class threadless_end : public ended_state_ifc {
 public:
  void signal() override { ended_ = true; }
  bool is_ended() override { return ended_; }
  bool thread_exited() override { return false; }
  void set_thread(std::uint32_t, wrappers::basic_shared_handle) override {}
  wrappers::basic_shared_handle get_thread_handle() override { return {}; }

 protected:
  bool ended_ = false;
};

// An end that a waiter never sees in time: the first wait for it lets the task leave its
// container (as the task's own end does, before it signals) and runs out; a later wait finds it
// signalled.
class ends_as_the_wait_runs_out final : public threadless_end {
 public:
  bool wait(std::int64_t) override {
    if (!left_) {
      left_ = true;
      leave();
      return false;
    }
    waited_after_leaving_ = true;
    ended_ = true;
    return true;
  }

  std::function<void()> leave;
  bool waited_after_leaving() const { return waited_after_leaving_; }

 private:
  bool left_ = false;
  bool waited_after_leaving_ = false;
};

// A task whose end is the one given; the test may give it another (on the waiting thread).
class task_with_end final : public detail::task_with_value<void> {
 public:
  explicit task_with_end(std::shared_ptr<ended_state_ifc> end)
      : task_with_value<void>("leaving", root::get_module_handle_from_address(nullptr)), end_(std::move(end)) {}
  std::shared_ptr<ended_state_ifc> get_ended_state() override { return end_; }
  void hand_end_to(std::shared_ptr<ended_state_ifc> end) { end_ = std::move(end); }

 protected:
  void run_body() override {}

 private:
  std::shared_ptr<ended_state_ifc> end_;
};

// An end that, when waited for, hands the task on to the next end and runs out itself; the last
// one ends when it is waited for.
class hands_on_when_waited final : public threadless_end {
 public:
  bool wait(std::int64_t) override {
    ++waits_;
    if (hand_on) {
      hand_on();
      return false;
    }
    ended_ = true;
    return true;
  }

  std::function<void()> hand_on;
  int waits() const { return waits_; }

 private:
  int waits_ = 0;
};

// With report 1 a time-out names the tasks still in the container; when the one waited for
// left meanwhile and none is left to name, it counts as ended and wait_all waits for its end.
TEST(TaskContainer, ATaskThatLeavesAsTheWaitRunsOutCountsAsEnded) {
  const struct {
    const char* name;
    bool another_stays;
    bool answer;
    std::vector<std::string> causes;
  } rows[] = {
      {"the container emptied meanwhile", false, true, {}},
      {"another task stays", true, false, {"task container timed out: stays"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::diagnostic_recorder recorder;
    const auto container = std::make_shared<low_level_task_container>("emptied");
    const auto end = std::make_shared<ends_as_the_wait_runs_out>();
    const auto leaving = std::make_shared<task_with_end>(end);
    end->leave = [&container, &leaving] { container->remove(as_task(leaving)); };
    leaving->set_task_container(container);
    const auto stays = make_task<void>("stays", [] {});
    if (row.another_stays) stays->set_task_container(container);
    EXPECT_EQ(container->wait_all(10'000'000, 1), row.answer);
    EXPECT_EQ(recorder.causes(), row.causes);
    EXPECT_EQ(end->waited_after_leaving(), row.answer) << "its end is waited for once it left";
  }
}

// The end of a task may be replaced while it is waited for: wait_all follows it to the end that
// is the task's now, as often as it is replaced, and waits for that one.
TEST(TaskContainer, AWaitFollowsAnEndReplacedMeanwhile) {
  for (const int replacements : {1, 2, 3}) {
    SCOPED_TRACE(replacements);
    std::vector<std::shared_ptr<hands_on_when_waited>> ends(replacements + 1);
    for (auto& end : ends) end = std::make_shared<hands_on_when_waited>();
    const auto task = std::make_shared<task_with_end>(ends.front());
    for (int i = 0; i < replacements; ++i) ends[i]->hand_on = [&task, next = ends[i + 1]] { task->hand_end_to(next); };
    const auto container = std::make_shared<low_level_task_container>("replaced");
    task->set_task_container(container);
    EXPECT_TRUE(container->wait_all(10'000'000, 0));
    for (const auto& end : ends) EXPECT_EQ(end->waits(), 1);
    EXPECT_TRUE(ends.back()->is_ended());
  }
}

}  // namespace task_container_emptied_test
}  // namespace qel::tasklib
