#include "app/static_init.h"

#include <array>
#include <atomic>
#include <memory>

#include "crashguard/crash_guard_module.h"
#include "lifetime/at_exit.h"
#include "platform/sysinfoapi.h"
#include "root/exceptions.h"
#include "root/systools.h"
#include "storage/on_exit.h"
#include "tasklib/thread_description.h"

namespace qel::bugreport {
namespace {

void CrashGuardModuleHolder() {
  if (!crashguard::GlobalModuleHolder::Get())
    crashguard::GlobalModuleHolder::Exchange(std::make_shared<crashguard::CrashGuardModule>());
}

void LoaderApi() {
  try {
    systools::detail::init_loader_api();
  } catch (const exceptions::error&) {
    // The crash guard asks loader_api_available(), which the loader lock's own initializer set.
  }
}

void HookLifetimeList() { lifetime::impl::at_exit_actions::register_to_c_atexit(); }

// The on-exit callback store exists only once the start time is recorded.
void RecordStartTime() {
  if (storage::detail::start_time() == 0) storage::detail::set_start_time(platform::GetTickCount64());
}

// Steps without a function are built by their owner's own initializer or on first use
// ("owner"), or their subject does not exist in this program yet ("pending").
constexpr std::array kSteps{
    StaticInitStep{1, "owner: settings scheme prefix wzcfg://", nullptr},
    StaticInitStep{2, "owner: settings scheme prefix wzdef://", nullptr},
    StaticInitStep{3, "owner: settings scheme prefix registry://", nullptr},
    StaticInitStep{4, "owner: settings stores' constant text bexal5", nullptr},
    StaticInitStep{5, "owner: process-storage connectors of the main executable", nullptr},
    StaticInitStep{6, "owner: the settings configuration's copy of the connectors", nullptr},
    StaticInitStep{7, "owner: the settings configuration's process heap handle", nullptr},
    StaticInitStep{8, "owner: RtlDllShutdownInProgress for the settings stores", nullptr},
    StaticInitStep{9, "crash guard module holder", &CrashGuardModuleHolder},
    StaticInitStep{10, "owner: crash guard thread-local slot", nullptr},
    StaticInitStep{11, "owner: crash guard critical section", nullptr},
    StaticInitStep{12, "owner: ini accessor map and mutex", nullptr},
    StaticInitStep{13, "pending: RPC bridge critical section and maps", nullptr},
    StaticInitStep{14, "pending: event routing window message", nullptr},
    StaticInitStep{15, "pending: event routing random 64-bit value", nullptr},
    StaticInitStep{16, "task library SetThreadDescription look-up", &tasklib::detail::look_up_set_thread_description},
    StaticInitStep{17, "task library GetThreadDescription look-up", &tasklib::detail::look_up_get_thread_description},
    StaticInitStep{18, "pending: task library text @task queue", nullptr},
    StaticInitStep{19, "owner: empty maps of the ini document, accessor and installer readers", nullptr},
    StaticInitStep{20, "system loader-lock functions", &LoaderApi},
    StaticInitStep{21, "owner: log critical section", nullptr},
    StaticInitStep{22, "owner: module registry holder", nullptr},
    StaticInitStep{23, "lifetime at-exit list hooked into the exit handlers", &HookLifetimeList},
    StaticInitStep{24, "owner: random-number pool critical section", nullptr},
    StaticInitStep{25, "owner: RtlDllShutdownInProgress for the stores, installer readers, thread statistics", nullptr},
    StaticInitStep{26, "start time of the on-exit callback store", &RecordStartTime},
    StaticInitStep{27, "owner: operating-system version facts holder", nullptr},
    StaticInitStep{28, "owner: installer readers' shared text", nullptr},
    StaticInitStep{29, "owner: installer readers' static object", nullptr},
    StaticInitStep{30, "owner: installer readers' critical section", nullptr},
    StaticInitStep{31, "pending: task library processor check", nullptr},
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
  for (const StaticInitStep& step : kSteps)
    if (step.run != nullptr) step.run();
}

}  // namespace qel::bugreport
