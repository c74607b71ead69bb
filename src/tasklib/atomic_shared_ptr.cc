/*
 * Supplies the process-wide lock behind the atomic_shared_ptr holders and a wait on a runnable
 * kept in a standard atomic pointer. The lock comes from a singleton whose traits create it with a
 * spin count.
 */
#include "tasklib/atomic_shared_ptr.h"

#include "lifetime/longevities.h"
#include "lifetime/singleton.h"
#include "tasklib/tasks/runnable.h"

namespace qel::tasklib {
namespace impl::shared_ptr_atomic_lock {
namespace {

constexpr platform::DWORD kSpinCount = 4000;

struct spinning_section_traits {
  static threading::critical_section* create() { return new threading::critical_section(kSpinCount); }
  static void destroy(threading::critical_section* section) noexcept { delete section; }
};

using lock_singleton = lifetime::basic_singleton<threading::critical_section,
                                                 lifetime::const_longevity_traits<lifetime::longevity::low_level>,
                                                 spinning_section_traits>;

}  // namespace

threading::critical_section& get_shared_ptr_atomic_mutex() { return lock_singleton::instance(); }

}  // namespace impl::shared_ptr_atomic_lock

bool wait_runnable_in_atomic(const std::atomic<std::shared_ptr<runnable>>& holder, std::int64_t microseconds) {
  // The local copy keeps the runnable alive through the wait, even if another thread replaces the
  // pointer meanwhile.
  const std::shared_ptr<runnable> held = holder.load();
  return held->wait(microseconds);
}

}  // namespace qel::tasklib
