#include <mutex>

#include "crashguard/crash_guard_module.h"
#include "lifetime/at_exit.h"
#include "lifetime/longevities.h"

namespace qel::crashguard {
namespace {

struct Holder {
  std::mutex lock;
  std::shared_ptr<CrashGuardModule> module;
};

// Never destroyed: the exception entry points may read it while the process exits.
Holder& TheHolder() {
  static auto* holder = new Holder;
  return *holder;
}

// The crash guard's module exists from static initialization on. In an executable it lives
// until the process ends; in a library module an at-exit action releases it before the
// library goes.
[[maybe_unused]] const bool kModuleCreated = [] {
  GlobalModuleHolder::Exchange(std::make_shared<CrashGuardModule>());
  if (!IsExecutableModule(CurrentModule()))
    lifetime::create_at_exit_action_node(lifetime::longevity::crashguard_module_holder,
                                         [] { GlobalModuleHolder::Exchange(nullptr); });
  return true;
}();

}  // namespace

std::shared_ptr<CrashGuardModule> GlobalModuleHolder::Get() {
  Holder& holder = TheHolder();
  std::lock_guard guard(holder.lock);
  return holder.module;
}

std::shared_ptr<CrashGuardModule> GlobalModuleHolder::Exchange(std::shared_ptr<CrashGuardModule> module) {
  Holder& holder = TheHolder();
  std::lock_guard guard(holder.lock);
  holder.module.swap(module);
  return module;
}

}  // namespace qel::crashguard
