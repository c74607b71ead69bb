/*
 * Looks up the loader functions of ntdll during static initialisation and uses them to hold the
 * loader lock for a scope. The function table is shared by the lock class and the shutdown query,
 * and a flag beside it records whether the look-up succeeded. A missing function stays null, and
 * the callers that test for null then do nothing or answer false.
 */
#include "platform/errhandlingapi.h"
#include "platform/libloaderapi.h"
#include "root/exceptions.h"
#include "root/systools.h"

namespace qel::systools {
namespace detail {
namespace {

namespace p = qel::platform;

loader_functions g_loader;
bool g_loader_available = false;

template <typename Fn>
void look_up(p::HMODULE ntdll, const char* name, Fn& slot) {
  // The slot is written before the check, so a failure leaves it null and the later slots
  // untouched.
  slot = reinterpret_cast<Fn>(p::GetProcAddress(ntdll, name));
  if (slot == nullptr) exceptions::throw_last_error("GetProcAddress ({})", name);
}

// Static initialisation must not throw: a failed look-up leaves the loader functions unavailable.
bool init_at_start_up() {
  try {
    return init_loader_api();
  } catch (const exceptions::error&) {
    return false;
  }
}

// Exists for the side effect of its initialiser, and has to stay below g_loader, since
// initialisation within a file follows declaration order.
[[maybe_unused]] const bool g_initialised = (g_loader_available = init_at_start_up());

}  // namespace

bool init_loader_api() {
  p::HMODULE ntdll = p::GetModuleHandleW(L"ntdll.dll");
  look_up(ntdll, "LdrLockLoaderLock", g_loader.lock_loader_lock);
  look_up(ntdll, "LdrUnlockLoaderLock", g_loader.unlock_loader_lock);
  look_up(ntdll, "RtlIsCriticalSectionLockedByThread", g_loader.is_critical_section_locked_by_thread);
  look_up(ntdll, "RtlGetCurrentPeb", g_loader.get_current_peb);
  look_up(ntdll, "RtlDllShutdownInProgress", g_loader.dll_shutdown_in_progress);
  return g_loader.lock_loader_lock && g_loader.unlock_loader_lock && g_loader.is_critical_section_locked_by_thread &&
         g_loader.get_current_peb;
}

const loader_functions& loader_api() { return g_loader; }
bool loader_api_available() { return g_loader_available; }

}  // namespace detail

void LoaderLock::lock() {
  if (const auto lock_loader = detail::loader_api().lock_loader_lock) lock_loader(0, nullptr, &cookie_);
}

LoaderLock::~LoaderLock() {
  // A zero cookie means that no lock was taken, so there is nothing to release.
  if (cookie_ == 0) return;
  // A failed unlock ends here, because an exception leaving a destructor would terminate the
  // program.
  try {
    const qel::platform::NTSTATUS status = detail::loader_api().unlock_loader_lock(0, cookie_);
    if (status != 0) throw exceptions::error(status, "LdrUnlockLoaderLock");
  } catch (const exceptions::error&) {
  }
}

}  // namespace qel::systools

namespace qel::root {

bool dll_shutdown_in_progress() {
  const auto query = systools::detail::loader_api().dll_shutdown_in_progress;
  return query != nullptr && query() != 0;
}

}  // namespace qel::root
