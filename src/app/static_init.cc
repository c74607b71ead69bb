#include "app/static_init.h"

#include <array>
#include <atomic>

#include "event_routing/window/window_handling.h"
#include "lifetime/at_exit.h"
#include "mi/module_lifetime.h"
#include "tasklib/processors/system_times.h"
#include "tasklib/threads/thread_description.h"

namespace qel::bugreport {
namespace {

#if QEL_TEST_HOOKS
std::atomic<void (*)(int)> step_recorder{nullptr};
#endif

// 22 before 23: an exit handler registered before the list's runs after it, so the module
// registry outlives every singleton the list destroys. Both are the table's: an initializer of
// their own would run wherever the linker placed it, and a library's initializer that files an
// at-exit node (the protocol library's, step 34) hooks the list as a side effect.
void ModuleRegistryTeardown() { mi::detail::RegisterModuleRegistryTeardown(); }
void HookLifetimeList() { lifetime::impl::at_exit_actions::register_to_c_atexit(); }

// Steps without a function are built by their owner's own initializer or on first use
// ("owner"). A step is run from here or by its owner, never both.
constexpr std::array kSteps{
    StaticInitStep{1, "owner: settings scheme prefix wzcfg://", nullptr},
    StaticInitStep{2, "owner: settings scheme prefix wzdef://", nullptr},
    StaticInitStep{3, "owner: settings scheme prefix registry://", nullptr},
    StaticInitStep{4, "owner: settings stores' constant text bexal5 (a literal of the path rewrite)", nullptr},
    StaticInitStep{5, "owner: process-storage connectors of the main executable", nullptr},
    StaticInitStep{6, "owner: the settings configuration's copy of the connectors", nullptr},
    StaticInitStep{7, "owner: the settings configuration's process heap handle", nullptr},
    StaticInitStep{8, "owner: RtlDllShutdownInProgress for the settings stores (the root's loader functions)", nullptr},
    StaticInitStep{9, "owner: crash guard module holder", nullptr},
    StaticInitStep{10, "owner: crash guard thread-local slot", nullptr},
    StaticInitStep{11, "owner: crash guard critical section", nullptr},
    StaticInitStep{12, "owner: ini accessor's watcher table and its mutex (made on first use)", nullptr},
    StaticInitStep{13, "owner: RPC bridge endpoint-mapper registry (critical section and two maps, made on first use)",
                   nullptr},
    StaticInitStep{14, "event routing window message", &event_routing::detail::register_window_message},
    StaticInitStep{15, "event routing random 64-bit value", &event_routing::detail::draw_window_process_key},
    StaticInitStep{16, "task library SetThreadDescription look-up", &tasklib::detail::look_up_set_thread_description},
    StaticInitStep{17, "task library GetThreadDescription look-up", &tasklib::detail::look_up_get_thread_description},
    StaticInitStep{18, "owner: task library text @task queue", nullptr},
    StaticInitStep{19, "owner: empty maps of the ini document, accessor and installer readers", nullptr},
    StaticInitStep{20, "owner: system loader-lock functions", nullptr},
    StaticInitStep{21, "owner: log critical section", nullptr},
    StaticInitStep{22, "module registry holder's teardown among the exit handlers", &ModuleRegistryTeardown},
    StaticInitStep{23, "lifetime at-exit list hooked into the exit handlers", &HookLifetimeList},
    StaticInitStep{24, "owner: random-number pool critical section", nullptr},
    StaticInitStep{25,
                   "owner: RtlDllShutdownInProgress for the stores, installer readers, thread statistics (the root's "
                   "loader functions)",
                   nullptr},
    // The store's own initializer records it, so that every binary linking the store has one.
    StaticInitStep{26, "owner: start time of the on-exit callback store", nullptr},
    StaticInitStep{27, "owner: operating-system version facts holder", nullptr},
    StaticInitStep{28, "owner: installer readers' shared text", nullptr},
    StaticInitStep{29, "owner: installer readers' static object", nullptr},
    StaticInitStep{30, "owner: installer readers' critical section", nullptr},
    StaticInitStep{31, "task library processor check: clock start and first system-times sample",
                   &tasklib::detail::initialise_system_times},
    StaticInitStep{32, "owner: registration record of the generated message file", nullptr},
    StaticInitStep{33, "owner: descriptor set of the generated messages", nullptr},
    StaticInitStep{34, "owner: at-exit node (longevity 10) shutting the protocol library down", nullptr},
    StaticInitStep{35, "owner: hardware identifier state", nullptr},
};

}  // namespace

std::span<const StaticInitStep> StaticInitSteps() { return kSteps; }

void RunStaticInitialisation() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  for (const StaticInitStep& step : kSteps) {
    if (step.run == nullptr) continue;
#if QEL_TEST_HOOKS
    if (auto* recorder = step_recorder.load()) recorder(step.number);
#endif
    step.run();
  }
}

#if QEL_TEST_HOOKS
namespace testing {
void set_step_recorder(void (*recorder)(int)) { step_recorder = recorder; }
}  // namespace testing
#endif

}  // namespace qel::bugreport
