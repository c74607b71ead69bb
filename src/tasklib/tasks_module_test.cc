#include "tasklib/tasks_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "mi/module_interface.h"
#include "mi/version_check.h"
#include "sandbox.h"
#include "tasklib/cancellation/cancellation.h"
#include "tasklib/processors/task_processor.h"
#include "tasklib/scheduler/task_scheduler.h"
#include "tasklib/tasks/ended_state.h"
#include "tasklib/testing/make_task.h"
#include "tasklib/testing/processor_probe.h"
#include "tasklib/testing/recording_processor.h"
#include "tasklib/threads/thread_policy.h"

namespace qel::tasklib {
namespace tasks_module_test {

using testing::make_task;
using testing::processor_probe;

// Throws std::bad_cast if the processor is of another class. The reference does not own anything,
// so the module or a local pointer must keep the processor alive while it is used.
task_processor& concrete(const std::shared_ptr<task_processor_ifc>& processor) {
  return dynamic_cast<task_processor&>(*processor);
}

TEST(TasksModuleConcurrency, FourProcessorsByNameAndPolicyTheSameOnEachCall) {
  const auto module = std::make_shared<detail::tasks_module_impl>();
  struct case_t {
    const char* name;
    // A pointer to a member of the interface; calling it through the module still dispatches
    // virtually to tasks_module_impl.
    std::shared_ptr<task_processor_ifc> (tasks_core_module::*getter)();
    const std::type_info& policy;
  };
  const case_t cases[] = {
      {"global_task_proc", &tasks_core_module::global_task_processor, typeid(detail::std_priority_thread_policy)},
      {"low_priority_task_proc", &tasks_core_module::low_priority_task_processor,
       typeid(detail::low_priority_thread_policy)},
      {"background_task_proc", &tasks_core_module::background_task_processor,
       typeid(detail::background_priority_thread_policy)},
      {"managed_task_proc", &tasks_core_module::managed_task_processor, typeid(detail::std_priority_thread_policy)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const auto processor = ((*module).*c.getter)();
    ASSERT_NE(processor, nullptr);
    // A second call must give the same object, not an equal new one.
    EXPECT_EQ(((*module).*c.getter)(), processor);
    const processor_probe probe(concrete(processor));
    EXPECT_EQ(probe.name(), c.name);
    // Bound to a reference first, so that typeid below sees the dynamic class of the policy object
    // and not the pointer type.
    const auto& policy = *probe.policy();
    EXPECT_EQ(typeid(policy), c.policy);
  }
  // Both use std_priority_thread_policy, so the type comparison above cannot tell them apart; the
  // object addresses can.
  EXPECT_NE(processor_probe(concrete(module->managed_task_processor())).policy(),
            processor_probe(concrete(module->global_task_processor())).policy())
      << "the managed processor has a policy object of its own";
  EXPECT_EQ(module->scheduler(), module->scheduler());
  // scheduler returns the stored object, while create_scheduler makes another one that the module
  // does not keep.
  EXPECT_NE(module->create_scheduler(), module->scheduler());
}

TEST(TasksModuleConcurrency, CreatedProcessorWithAnEmptyNameIsTaskProcessor) {
  const auto module = std::make_shared<detail::tasks_module_impl>();
  const auto processor = module->create_task_processor(std::make_shared<detail::low_priority_thread_policy>(), "");
  EXPECT_EQ(processor_probe(concrete(processor)).name(), "task_processor");
  // A created processor is separate from the ones the module owns, so work given to it does not
  // land on the global one.
  EXPECT_NE(processor, module->global_task_processor());
  const auto named = module->create_task_processor(std::make_shared<detail::low_priority_thread_policy>(), "mine");
  EXPECT_EQ(processor_probe(concrete(named)).name(), "mine");
}

TEST(TasksModuleConcurrency, EndedStatesAreNewAndNotSignalled) {
  const auto module = std::make_shared<detail::tasks_module_impl>();
  const auto first = module->create_ended_state();
  const auto second = module->create_ended_state();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  // Nothing has signalled the state yet, so it must not report an end.
  EXPECT_FALSE(first->is_ended());
  EXPECT_NE(dynamic_cast<detail::task_ended_state*>(first.get()), nullptr);
}

TEST(TasksModuleConcurrency, WaitOnAHandleThatIsNotWaitableIsError6) {
  const auto module = std::make_shared<detail::tasks_module_impl>();
  // One null handle and one arbitrary value that is expected not to be an open handle in this
  // process.
  const platform::HANDLE handles[] = {nullptr, reinterpret_cast<platform::HANDLE>(0x5A5A0)};
  for (const platform::HANDLE handle : handles) {
    SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(handle));
    try {
      // The null callback is never used, because registration fails before any wait could
      // complete.
      module->register_wait_for_single_object(handle, nullptr, no_timeout, 8);
      FAIL() << "no exception";
    } catch (const exceptions::error& e) {
      // Windows error 6 is ERROR_INVALID_HANDLE. The code carries the system's reason, while the
      // text names the function that failed.
      EXPECT_EQ(e.code(), 6);
      EXPECT_STREQ(e.what(), "qel::tasklib::detail::tasks_module_impl::register_wait_for_single_object");
    }
  }
}

// During the module's destruction, after its checker ended, the scheduler's shutdown cancels a
// waiting task; the task's cancellation callback then asks the closing module for its parts.
TEST(TasksModuleConcurrency, GettersDuringDestructionSayTheModuleIsClosed) {
  auto module = std::make_shared<detail::tasks_module_impl>();
  // A plain pointer is needed because the shared pointer is already giving up the module when the
  // callback runs. The calls are still valid then: the destructor body is running, so the members
  // exist and virtual calls still reach tasks_module_impl.
  detail::tasks_module_impl* closing = module.get();
  std::vector<std::string> answers;
  const auto task = make_task<void>("waits", [] {});
  // The cookie stays in scope past the reset below, so the registration is still held when the
  // scheduler cancels the task.
  const auto cookie = register_cancellation_callback(static_cast<cancellation_ifc*>(task.get()), [&] {
    using getter = std::shared_ptr<task_processor_ifc> (tasks_core_module::*)();
    for (getter g : {&tasks_core_module::global_task_processor, &tasks_core_module::low_priority_task_processor,
                     &tasks_core_module::background_task_processor, &tasks_core_module::managed_task_processor}) {
      // Each getter has its own try block, so one refusal does not keep the remaining getters from
      // being asked.
      try {
        (closing->*g)();
        answers.emplace_back("open");
      } catch (const exceptions::error& e) {
        answers.emplace_back(e.what());
      }
    }
    try {
      closing->scheduler();
      answers.emplace_back("open");
    } catch (const exceptions::error& e) {
      answers.emplace_back(e.what());
    }
  });
  // The due time is never_ticks, so the task is still waiting in the scheduler when the module
  // goes and ends by cancellation, not by running.
  module->scheduler()->ScheduleTask(
      task, std::make_shared<testing::recording_processor>(),
      std::make_shared<basic_single_run_sch_params>(unbiased_clock::time_point(unbiased_clock::duration(never_ticks))),
      0);
  // This is the test's only owning pointer to the module, so the destructor has finished when
  // reset returns and the answers are complete.
  module.reset();
  // Four processor getters and the scheduler getter make five answers. If closed_ were set only
  // after the scheduler's shutdown, "open" would appear among them.
  EXPECT_EQ(answers, std::vector<std::string>(5, "Task module is already closed"));
  EXPECT_TRUE(task->is_cancelled());
}

// A module of another version.
class versioned_module final : public mi::Module<tasks_core_module> {
 public:
  explicit versioned_module(std::uint32_t version) : version_(version) {}
  std::uint32_t InterfaceVersion(mi::interface_tag<tasks_core_module>) const override {
    // Counts the queries, so a test can tell a remembered check from a repeated one.
    asked.fetch_add(1);
    return version_;
  }
  // The parts are null because the tests using this class look only at its version.
  std::shared_ptr<ended_state_ifc> create_ended_state() override { return nullptr; }
  std::shared_ptr<task_processor_ifc> global_task_processor() override { return nullptr; }
  std::shared_ptr<task_processor_ifc> low_priority_task_processor() override { return nullptr; }
  std::shared_ptr<task_processor_ifc> background_task_processor() override { return nullptr; }
  std::shared_ptr<task_processor_ifc> managed_task_processor() override { return nullptr; }
  std::shared_ptr<task_processor_ifc> create_task_processor(std::shared_ptr<task_processor_thread_policy_ifc>,
                                                            std::string) override {
    return nullptr;
  }
  std::shared_ptr<task_scheduler_ifc> scheduler() override { return nullptr; }
  std::shared_ptr<task_scheduler_ifc> create_scheduler() override { return nullptr; }
  platform::HANDLE register_wait_for_single_object(platform::HANDLE, wait_for_object_callback_ifc*, std::int64_t,
                                                   platform::ULONG) override {
    return nullptr;
  }
  // Mutable because InterfaceVersion is const yet has to count.
  mutable std::atomic<int> asked{0};

 private:
  const std::uint32_t version_;
};

// The check that get_tasks_core_module makes of the module behind the accessor.
std::shared_ptr<tasks_core_module> checked_tasks_module(std::shared_ptr<tasks_core_module> module,
                                                        std::atomic<bool>& checked) {
  // The flag comes from the caller, so each test starts unchecked, whatever g_module_checked
  // already holds in this process.
  return mi::CheckedModule<exceptions::fatal>(std::move(module), checked, detail::tasks_module_gone);
}

TEST(TasksModuleAccessor, AnotherVersionIsRefusedTheRightOneCheckedOnce) {
  std::atomic<bool> checked{false};
  // The interface reports version 6, so 5 is refused.
  const auto older = std::make_shared<versioned_module>(5);
  EXPECT_THROW(checked_tasks_module(older, checked), WrongIfcVersion);
  EXPECT_THROW(checked_tasks_module(older, checked), WrongIfcVersion) << "a refusal is not remembered";
  EXPECT_FALSE(checked.load());
  // Uses the same flag after two refusals: it is still false, so version 6 is really asked for and
  // accepted.
  const auto right = std::make_shared<versioned_module>(6);
  EXPECT_EQ(checked_tasks_module(right, checked), right);
  EXPECT_EQ(checked_tasks_module(right, checked), right);
  EXPECT_TRUE(checked.load());
  // Two calls succeeded but only the first asked for the version; the second relied on the flag.
  EXPECT_EQ(right->asked.load(), 1);
}

TEST(TasksModuleAccessor, GoneModuleIsFatal) {
  std::atomic<bool> checked{false};
  try {
    // A null pointer plays the part of an accessor whose module has been destroyed.
    checked_tasks_module(nullptr, checked);
    FAIL() << "no exception";
  } catch (const exceptions::fatal& e) {
    EXPECT_STREQ(e.what(), "Tasks module already destroyed");
  }
}

TEST(TasksModuleAccessorConcurrency, GettersGiveTheModulesParts) {
  const auto module = get_tasks_core_module();
  EXPECT_EQ(module, get_tasks_core_module());
  // The free getters must hand out the module's own parts, not new ones.
  EXPECT_EQ(get_global_task_processor(), module->global_task_processor());
  EXPECT_EQ(processor_probe(concrete(get_global_task_processor())).name(), "global_task_proc");
  EXPECT_EQ(get_task_scheduler(), module->scheduler());
  const auto task = make_task<void>("any", [] {});
  // A task made without naming a module still gets the library's own ended state class.
  EXPECT_NE(dynamic_cast<detail::task_ended_state*>(task->get_ended_state().get()), nullptr);
}

TEST(TasksModuleAccessorConcurrency, AfterTeardownTheAccessorIsFatal) {
  // Starts at a value other than the expected 0, so a status that was never filled in fails the
  // test.
  int status = -1;
  // The probe reports once before teardown and twice after it. The last line shows that making a
  // task fails in the same way as the accessor once the module is gone.
  EXPECT_EQ(test::run_command(QEL_TASKS_MODULE_PROBE, &status),
            "before: open\n"
            "after: Tasks module already destroyed\n"
            "task: Tasks module already destroyed\n");
  EXPECT_EQ(status, 0);
}

}  // namespace tasks_module_test
}  // namespace qel::tasklib
