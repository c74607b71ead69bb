/*
 * Checks the order in which registration lists let go of their cookies, and how task containers
 * cancel, await and report the tasks bound to them. Tasks join through set_task_container and
 * leave when they run. The waits use a zero timeout, so they show the container's state at that
 * moment without slowing the tests, and a diagnostic_recorder collects the reports of waits that
 * fail.
 */
#include "tasklib/task_container.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sandbox.h"
#include "tasklib/registrations.h"
#include "tasklib/testing/diagnostic_recorder.h"
#include "tasklib/testing/make_task.h"

namespace qel::tasklib {
namespace {

using testing::make_task;

std::shared_ptr<basic_task> idle_task(const std::string& name) {
  return make_task<void>(name, [] {});
}

// A task that counts its cancellations.
class counted_task final : public detail::task_with_value<void> {
 public:
  counted_task() : task_with_value<void>("counted", nullptr) {}
  bool cancel() override {
    // Counts before handing on to the base class, so a repeated call would show even if the base
    // ignored it.
    ++cancels;
    return basic_task::cancel();
  }
  int cancels = 0;

 protected:
  void run_body() override {}
};

TEST(Registrations, ReleaseNewestFirstAndIgnoreEmptyCookies) {
  // Declared outside the block because the cookies write to it while the list is being destroyed.
  std::vector<int> released;
  {
    registrations list;
    for (int i = 1; i <= 3; ++i) list.add(make_reg_cookie([&released, i] { released.push_back(i); }));
    list.add(nullptr);
  }
  EXPECT_EQ(released, (std::vector<int>{3, 2, 1}));
  released.clear();
  {
    std::vector<std::shared_ptr<keep_registered>> cookies;
    for (int i = 1; i <= 3; ++i) cookies.push_back(make_reg_cookie([&released, i] { released.push_back(i); }));
    // The group must itself release from the back, as a plain vector's destruction promises no
    // order for its elements.
    auto group = std::make_shared<keep_registered_container>(std::move(cookies));
  }
  EXPECT_EQ(released, (std::vector<int>{3, 2, 1}));
}

TEST(Registrations, ACookieMayReleaseTheRestOfItsList) {
  std::vector<int> released;
  registrations list;
  list.add(make_reg_cookie([&] { released.push_back(1); }));
  // The outer clear releases 3 and then 2, whose function clears the list again and so releases 1
  // from within. The recorded order stays 3, 2, 1, and nothing is released twice.
  list.add(make_reg_cookie([&] {
    released.push_back(2);
    list.clear();  // the list's lock is not held while a cookie goes
  }));
  list.add(make_reg_cookie([&] { released.push_back(3); }));
  list.clear();
  EXPECT_EQ(released, (std::vector<int>{3, 2, 1}));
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
  // Joining a container that has been cancelled is enough to end the task. Its body is skipped,
  // and get() reports the cancellation to whoever waits for the result.
  late->set_task_container(container);
  ASSERT_TRUE(late->is_ended()) << "cancelled and run by add";
  EXPECT_FALSE(called);
  EXPECT_THROW(task<void>(late).get(), canceled_exception);
  EXPECT_TRUE(container->wait_all(0, 1));
}

TEST(TaskContainer, WaitAllInsideATaskOfTheContainerSkipsThatTask) {
  auto container = std::make_shared<task_container>("own");
  auto low = container->get_low_level_container();
  auto other = idle_task("other");
  other->set_task_container(low);
  // Finished first, so the running task is the only one the container could still wait for. If it
  // were not left out, the zero timeout would make wait_all return false.
  other->execute();
  bool waited = false;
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
  // Added as b, ab, a, so the expected text differs from the order of insertion: "a" is a prefix
  // of "ab" and both sort before "b".
  for (const char* name : {"b", "ab", "a"}) idle_task(name)->set_task_container(container->get_low_level_container());
  EXPECT_FALSE(container->get_low_level_container()->wait_all(0, 0));
  EXPECT_TRUE(recorder.causes().empty()) << "report 0 stays silent";
  EXPECT_FALSE(container->get_low_level_container()->wait_all(0, 1));
  EXPECT_EQ(recorder.causes(), std::vector<std::string>{"task container timed out: a, ab, b"});
}

TEST(TaskContainer, PendingEndedStateIsWaitedFor) {
  testing::diagnostic_recorder recorder;
  auto container = std::make_shared<low_level_task_container>("pending");
  auto t = idle_task("unsignalled");
  t->set_task_container(container);
  // Claims the execution by hand so that run can be called directly, with an argument that leaves
  // the ended state unsignalled.
  ASSERT_TRUE(t->try_mark_executed());
  t->run(false);  // removed from the container; its end not signalled yet
  // The container holds no task any more, yet the wait fails until the ended state is signalled.
  // The report is a different one from that for tasks still in the container.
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
  // Drops the test's only reference to the container. The task survives through `t`, so its state
  // can still be examined.
  container.reset();
  EXPECT_TRUE(t->is_ended());
  EXPECT_FALSE(called);
  EXPECT_EQ(t->get_task_container(), nullptr) << "the container is gone";
}

TEST(ModuleTaskContainer, CancelsAndAwaitsItsTasksAtExit) {
  int status = -1;
  // The probe is a separate program, because the behaviour under test happens while a process
  // exits. The order of its output lines shows that the cancelled body ended before the exit went
  // on.
  EXPECT_EQ(test::run_command(QEL_MODULE_CONTAINER_PROBE, &status), "before: running\nbody: cancelled\nafter: ended\n");
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace qel::tasklib
