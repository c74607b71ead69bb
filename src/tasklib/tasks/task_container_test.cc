/*
 * Drives task containers and registration lists through public calls, mostly on one thread, and
 * checks what they hold and in what order they let go. Tasks join a container through
 * set_task_container and then are executed, cancelled, removed or left idle. The tests pass
 * wait_all a time of 0, so it answers from the present state instead of blocking, and a
 * diagnostic_recorder catches the cause it reports. That cause separates two states: tasks still
 * in the container, and removed tasks whose ended state is not signalled yet.
 */
#include "tasklib/tasks/task_container.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sandbox.h"
#include "tasklib/cancellation/registrations.h"
#include "tasklib/testing/diagnostic_recorder.h"
#include "tasklib/testing/make_task.h"

namespace qel::tasklib {
namespace {

using testing::make_task;

// The body is empty and nothing here runs it, so the task stays in its container under this name
// until a test executes, removes or signals it.
std::shared_ptr<basic_task> idle_task(const std::string& name) {
  return make_task<void>(name, [] {});
}

// A task that counts its cancellations.
class counted_task final : public detail::task_with_value<void> {
 public:
  counted_task() : task_with_value<void>("counted", nullptr) {}
  // Counts before passing on to the base, so a repeated cancellation shows even where the base has
  // nothing left to do.
  bool cancel() override {
    ++cancels;
    return basic_task::cancel();
  }
  int cancels = 0;

 protected:
  void run_body() override {}
};

TEST(Registrations, ReleaseNewestFirstAndIgnoreEmptyCookies) {
  std::vector<int> released;
  {
    registrations list;
    for (int i = 1; i <= 3; ++i) list.add(make_reg_cookie([&released, i] { released.push_back(i); }));
    // A null cookie is not stored: the size stays 3 and nothing extra happens at release.
    list.add(nullptr);
    EXPECT_EQ(list.size(), 3u);
  }
  EXPECT_EQ(released, (std::vector<int>{3, 2, 1}));
  released.clear();
  {
    std::vector<std::shared_ptr<keep_registered>> cookies;
    for (int i = 1; i <= 3; ++i) cookies.push_back(make_reg_cookie([&released, i] { released.push_back(i); }));
    // The move leaves the group as the sole owner of the cookies, so they go when it does at the
    // end of this block.
    auto group = std::make_shared<keep_registered_container>(std::move(cookies));
  }
  EXPECT_EQ(released, (std::vector<int>{3, 2, 1}));
}

TEST(Registrations, ACookieMayReleaseTheRestOfItsList) {
  std::vector<int> released;
  registrations list;
  list.add(make_reg_cookie([&] { released.push_back(1); }));
  // This cookie clears the list again from within the outer clear. Whichever of the two calls
  // releases cookie 1, it must go exactly once and after 2.
  list.add(make_reg_cookie([&] {
    released.push_back(2);
    list.clear();  // the list's lock is not held while a cookie goes
  }));
  list.add(make_reg_cookie([&] { released.push_back(3); }));
  list.clear();
  EXPECT_EQ(released, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(list.size(), 0u);
}

TEST(TaskContainer, AddAfterCancelAllCancelsAtOnceAndCancelAllActsOnce) {
  auto container = std::make_shared<low_level_task_container>("closing");
  auto early = std::make_shared<counted_task>();
  early->set_task_container(container);
  container->cancel_all();
  container->cancel_all();
  EXPECT_EQ(early->cancels, 1) << "the second call cancels nothing";
  EXPECT_TRUE(early->is_ended()) << "run on the cancelling thread";
  bool called = false;
  auto late = make_task<void>("late", [&] { called = true; });
  // Joining a container that was already cancelled cancels the task on this thread, before the
  // call returns.
  late->set_task_container(container);
  ASSERT_TRUE(late->is_ended()) << "cancelled and run by add";
  EXPECT_FALSE(called);
  EXPECT_THROW(task<void>(late).get(), canceled_exception);
  // With a time of 0 this holds only if both tasks have left and their ended states are signalled.
  EXPECT_TRUE(container->wait_all(0, 1));
}

TEST(TaskContainer, WaitAllInsideATaskOfTheContainerSkipsThatTask) {
  auto container = std::make_shared<task_container>("own");
  auto low = container->get_low_level_container();
  auto other = idle_task("other");
  other->set_task_container(low);
  other->execute();
  bool waited = false;
  // The task is still running when it asks, so a wait that counted it could not succeed and would
  // time out at once.
  auto self = make_task<void>("self", [&] { waited = low->wait_all(0, 1); });
  self->set_task_container(low);
  testing::diagnostic_recorder recorder;
  self->execute();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(recorder.causes().empty());
}

TEST(TaskContainer, TimeOutNamesTheTasksLeftInByteOrder) {
  testing::diagnostic_recorder recorder;
  auto container = std::make_shared<task_container>("named");
  // The test keeps no pointer to these tasks; the container keeps them alive for the report. Added
  // as b, ab, a, they are listed as a, ab, b, a prefix before the longer name.
  for (const char* name : {"b", "ab", "a"}) idle_task(name)->set_task_container(container->get_low_level_container());
  EXPECT_FALSE(container->get_low_level_container()->wait_all(0, 0));
  EXPECT_TRUE(recorder.causes().empty()) << "report 0 stays silent";
  EXPECT_FALSE(container->get_low_level_container()->wait_all(0, 1));
  EXPECT_EQ(recorder.causes(), std::vector<std::string>{"task container timed out: a, ab, b"});
}

// Shares ownership with the given pointer but points at the task_ifc base, the form that remove
// takes.
std::shared_ptr<task_ifc> as_task(const std::shared_ptr<basic_task>& task) {
  return {task, static_cast<task_ifc*>(task.get())};
}

// What wait_all (no time, report 1) says about the container: the tasks left, or the pending
// ended states once none is left.
std::string left_in(low_level_task_container& container) {
  testing::diagnostic_recorder recorder;
  // The result is dropped because the recorded cause tells more. The call also changes the
  // container: tasks whose ended state is signalled are dropped from it.
  container.wait_all(0, 1);
  return recorder.causes().empty() ? std::string() : recorder.causes().back();
}

TEST(TaskContainer, RemoveFindsEachTaskWhereverEarlierRemovalsMovedIt) {
  struct row {
    std::vector<int> removed;  // positions in the order of adding a, b, c, d
    const char* left;
  };
  const row rows[] = {
      {{0}, "task container timed out: b, c, d"},    {{0, 3}, "task container timed out: b, c"},  // d took a's place
      {{1, 3, 2}, "task container timed out: a"},    {{3, 2, 1}, "task container timed out: a"},
      {{0, 0, 1}, "task container timed out: c, d"},  // a second remove is ignored
      {{2, 0, 3, 1}, "ended state timed out"},        // none left, their ends not signalled
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.removed));
    auto container = std::make_shared<low_level_task_container>("moved");
    std::vector<std::shared_ptr<basic_task>> tasks;
    for (const char* name : {"a", "b", "c", "d"}) {
      tasks.push_back(idle_task(name));
      tasks.back()->set_task_container(container);
    }
    // The last task fills the gap, so positions shift. For {1, 3, 2}, removing b puts d in its
    // place, and removing d from there puts c in it; the last removal must find c at its new
    // place.
    for (const int at : r.removed) container->remove(as_task(tasks[at]));
    EXPECT_EQ(left_in(*container), r.left);
  }
}

TEST(TaskContainer, RemoveFindsATaskAfterWaitAllDroppedEndedOnesBeforeIt) {
  auto container = std::make_shared<low_level_task_container>("shifted");
  std::vector<std::shared_ptr<basic_task>> tasks;
  for (const char* name : {"a", "b", "c"}) {
    tasks.push_back(idle_task(name));
    tasks.back()->set_task_container(container);
  }
  // Signalled without being run, a and b are still in the container but count as ended, so the
  // next wait_all drops them.
  tasks[0]->get_ended_state()->signal();
  tasks[1]->get_ended_state()->signal();
  EXPECT_EQ(left_in(*container), "task container timed out: c") << "a and b dropped, c moved to the front";
  // The removal must use the position c has now, not the one it was added at.
  container->remove(as_task(tasks[2]));
  EXPECT_EQ(left_in(*container), "ended state timed out");
  tasks[2]->get_ended_state()->signal();
  EXPECT_TRUE(container->wait_all(0, 1));
}

TEST(TaskContainer, PendingEndedStateIsWaitedFor) {
  testing::diagnostic_recorder recorder;
  auto container = std::make_shared<low_level_task_container>("pending");
  auto t = idle_task("unsignalled");
  t->set_task_container(container);
  // Claims the task by hand, as the test calls run directly instead of execute.
  ASSERT_TRUE(t->try_mark_executed());
  t->run(false);  // removed from the container; its end not signalled yet
  EXPECT_FALSE(container->wait_all(0, 1));
  EXPECT_EQ(recorder.causes(), std::vector<std::string>{"ended state timed out"});
  t->get_ended_state()->signal();
  EXPECT_TRUE(container->wait_all(0, 1));
}

TEST(TaskContainer, DestructionCancelsAndWaits) {
  auto container = std::make_shared<task_container>("short-lived");
  bool called = false;
  auto t = make_task<void>("left", [&] { called = true; });
  t->set_task_container(container->get_low_level_container());
  // Drops the last owner, so the container's destructor cancels the idle task, which ends on this
  // thread without its function being called.
  container.reset();
  EXPECT_TRUE(t->is_ended());
  EXPECT_FALSE(called);
  EXPECT_EQ(t->get_task_container(), nullptr) << "the container is gone";
}

TEST(ModuleTaskContainer, CancelsAndAwaitsItsTasksAtExitAndAContainerThatOutlivesTheTaskDataEndsToo) {
  int status = -1;
  // What happens at process exit can be seen only from outside, so a separate program prints the
  // steps. The status starts at -1 so that one never filled in fails the check below.
  EXPECT_EQ(test::run_command(QEL_MODULE_CONTAINER_PROBE, &status), "before: running\nbody: cancelled\nafter: ended\nlate container: task ended\n");
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace qel::tasklib
