// A container whose last task leaves just as the wait for it runs out: wait_all finds nothing
// left to name, takes the task as ended and goes on to wait for its end.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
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

// An end that a waiter never sees in time: the first wait for it lets the task leave its
// container (as the task's own end does, before it signals) and runs out; a later wait finds it
// signalled.
class ends_as_the_wait_runs_out final : public ended_state_ifc {
 public:
  void signal() override { ended_ = true; }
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
  bool is_ended() override { return ended_; }
  bool thread_exited() override { return false; }
  void set_thread(std::uint32_t, wrappers::basic_shared_handle) override {}
  wrappers::basic_shared_handle get_thread_handle() override { return {}; }

  std::function<void()> leave;
  bool waited_after_leaving() const { return waited_after_leaving_; }

 private:
  bool left_ = false;
  bool waited_after_leaving_ = false;
  bool ended_ = false;
};

// A task whose end is the one given.
class task_with_end final : public detail::task_with_value<void> {
 public:
  explicit task_with_end(std::shared_ptr<ended_state_ifc> end)
      : task_with_value<void>("leaving", root::get_module_handle_from_address(nullptr)), end_(std::move(end)) {}
  std::shared_ptr<ended_state_ifc> get_ended_state() override { return end_; }

 protected:
  void run_body() override {}

 private:
  std::shared_ptr<ended_state_ifc> end_;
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

}  // namespace task_container_emptied_test
}  // namespace qel::tasklib
