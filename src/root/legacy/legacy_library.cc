/*
 * Runs the life cycle of the older layer around one global state with two counters. References
 * start and stop the library, that is its locks, configuration and runtime reference, while
 * initialisations inside a started library set up the runtime, the global lock and map, and the
 * folders. Initialize takes a reference itself if the library is stopped, and the Uninitialize
 * that brings the count to zero gives it back. Failed steps are undone through the same paths as a
 * normal shutdown where possible.
 */
#include "root/legacy/legacy_library.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <new>

#include "platform/processenv.h"
#include "platform/sysinfoapi.h"
#include "platform/winerror.h"
#include "root/legacy/legacy_config.h"
#include "root/legacy/legacy_folders.h"
#include "root/legacy/legacy_runtime.h"

namespace qel::root {
namespace {

using namespace qel::platform;

constexpr int kInitializedRuntime = 1;  // Initialize initialised the runtime
constexpr int kOwnReference = 2;        // Initialize took the library reference itself

// A non-null lock is the sign that the library is started; Initialize and Uninitialize test it
// rather than the reference count.
struct library_state {
  int references = 0;
  CRITICAL_SECTION* lock = nullptr;           // present while the library is started
  CRITICAL_SECTION* decision_lock = nullptr;  // may be missing
  int initializations = 0;
  int flags = 0;
  CLockCS* global_lock = nullptr;
  std::map<std::wstring, void*>* global_map = nullptr;
  legacy_configuration* configuration = nullptr;
  std::uint64_t window_capacity = 393'216'000;
  std::uint64_t window_budget = 0x2000000;
};

library_state g_library;

CRITICAL_SECTION* new_critical_section() {
  auto* section = new (std::nothrow) CRITICAL_SECTION;
  if (section != nullptr) InitializeCriticalSection(section);
  return section;
}

void delete_critical_section(CRITICAL_SECTION*& section) {
  if (section == nullptr) return;
  DeleteCriticalSection(section);
  delete section;
  section = nullptr;
}

void set_window_defaults() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  const std::uint64_t granularity = info.dwAllocationGranularity;
  // With the usual 64 KiB granule this gives 65,536 * 6,000 = 393,216,000 bytes and a budget of
  // 131,072. A 1 MiB granule would exceed the limit and be cut to 0xC0000000.
  g_library.window_capacity = std::min<std::uint64_t>(granularity * 6000, 0xC0000000);
  g_library.window_budget = granularity * 2;
}

// The reference count is set only at the very end, so after a failure the library still counts as
// stopped. Each early return gives back what was acquired before it, including the runtime
// reference.
std::uint32_t start_library() {
  if (const std::uint32_t code = AddRefRuntime(1)) return code;
  g_library.lock = new_critical_section();
  if (g_library.lock == nullptr) {
    AddRefRuntime(0);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  g_library.decision_lock = new_critical_section();  // the library also works without it
  g_library.configuration = new (std::nothrow) legacy_configuration;
  if (g_library.configuration == nullptr) {
    delete_critical_section(g_library.lock);
    delete_critical_section(g_library.decision_lock);
    AddRefRuntime(0);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  wchar_t key[256];
  GetProductRegistryKey(key, std::size(key));
  g_library.configuration->product_key = key;
  set_window_defaults();
  g_library.configuration->windows_folder = system_windows_folder() + L'/';
  g_library.references = 1;
  return ERROR_SUCCESS;
}

void stop_library() {
  // Open initialisations are closed first, while lock and configuration still exist. The last of
  // them may call AddRefLibrary(0) for its own reference; the count is already 0 by then, so that
  // call returns without stopping the library a second time.
  if (g_library.lock != nullptr) {
    while (g_library.initializations > 0) Uninitialize();
    delete g_library.configuration;
    g_library.configuration = nullptr;
    delete_critical_section(g_library.lock);
  }
  close_folder_security_device();
  delete_critical_section(g_library.decision_lock);
  forget_folder_security_decision();
  AddRefRuntime(0);
}

// A "SystemRoot" that is missing (or does not expand) is set to the Windows folder.
void ensure_system_root() {
  wchar_t expanded[MAX_PATH];
  const DWORD length = ExpandEnvironmentStringsW(L"%SystemRoot%", expanded, MAX_PATH);
  // An unknown variable is left unexpanded by the call, so a leading percent sign means that
  // SystemRoot is not set. A length above MAX_PATH means the text did not fit.
  if (length == 0 || length > MAX_PATH || expanded[0] == L'\0' || expanded[0] == L'%')
    SetEnvironmentVariableW(L"SystemRoot", windows_folder().c_str());
}

// Runs under the library lock. On an error it leaves partial results in place, because Initialize
// then calls Uninitialize, which frees them.
std::uint32_t initialize_once() {
  std::srand(static_cast<unsigned>(GetTickCount64()));
  ensure_system_root();
  if (const std::uint32_t code = InitializeRuntime()) return code;
  // Set right after the runtime is up, so a failure further down still leads to
  // UninitializeRuntime.
  g_library.flags |= kInitializedRuntime;
  g_library.global_lock = new (std::nothrow) CLockCS;
  g_library.global_map = new (std::nothrow) std::map<std::wstring, void*>;
  if (g_library.global_lock == nullptr || g_library.global_map == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // Needs the product key set by start_library. The configuration outlives an Uninitialize while
  // references remain, so on a later initialisation folders found before are kept.
  ResolveFolders(*g_library.configuration);
  return ERROR_SUCCESS;
}

}  // namespace

CLockCS::CLockCS() : section_(new (std::nothrow) CRITICAL_SECTION) {
  if (section_ != nullptr) InitializeCriticalSection(section_);
}

std::uint32_t CLockCS::Lock() {
  if (section_ == nullptr) return ERROR_BAD_ARGUMENTS;
  EnterCriticalSection(section_);
  return ERROR_SUCCESS;
}

std::uint32_t CLockCS::Unlock() {
  if (section_ == nullptr) return ERROR_BAD_ARGUMENTS;
  LeaveCriticalSection(section_);
  return ERROR_SUCCESS;
}

CLockCS::~CLockCS() {
  if (section_ == nullptr) return;
  DeleteCriticalSection(section_);
  delete section_;
}

std::uint32_t AddRefLibrary(int mode) {
  if (mode == 1) {
    if (g_library.references > 0) {
      ++g_library.references;
      return ERROR_SUCCESS;
    }
    return start_library();
  }
  if (mode != 0) return ERROR_SUCCESS;
  // A surplus release is ignored and the count stays at 0.
  if (g_library.references <= 0) {
    g_library.references = 0;
    return ERROR_SUCCESS;
  }
  if (--g_library.references == 0) stop_library();
  return ERROR_SUCCESS;
}

std::uint32_t Initialize() {
  if (g_library.lock == nullptr) {
    if (const std::uint32_t code = AddRefLibrary(1)) return code;
    g_library.flags |= kOwnReference;
  }
  EnterCriticalSection(g_library.lock);
  std::uint32_t code = ERROR_SUCCESS;
  if (g_library.initializations++ == 0) code = initialize_once();
  LeaveCriticalSection(g_library.lock);
  // The counter was raised even though the set-up failed, so this brings it back to 0 and cleans
  // up. It runs after the lock is left, since releasing the last reference destroys that lock.
  if (code != ERROR_SUCCESS) Uninitialize();
  return code;
}

std::uint32_t Uninitialize() {
  if (g_library.lock == nullptr) return ERROR_SUCCESS;
  std::uint32_t code = ERROR_SUCCESS;
  bool release_reference = false;
  EnterCriticalSection(g_library.lock);
  if (g_library.initializations > 0 && --g_library.initializations == 0) {
    delete g_library.global_lock;
    g_library.global_lock = nullptr;
    delete g_library.global_map;
    g_library.global_map = nullptr;
    // An error from the runtime is returned to the caller, but the rest of the teardown still
    // takes place.
    if (g_library.flags & kInitializedRuntime) {
      code = UninitializeRuntime();
      g_library.flags &= ~kInitializedRuntime;
    }
    release_reference = (g_library.flags & kOwnReference) != 0;
    g_library.flags &= ~kOwnReference;
  }
  if (g_library.initializations < 0) g_library.initializations = 0;
  LeaveCriticalSection(g_library.lock);
  // Must wait until the lock is left: this may be the last reference, and stop_library deletes the
  // critical section.
  if (release_reference) AddRefLibrary(0);
  return code;
}

std::uint64_t default_window_capacity() { return g_library.window_capacity; }
std::uint64_t window_budget() { return g_library.window_budget; }
legacy_configuration* library_configuration() { return g_library.configuration; }

namespace detail {
int library_references() { return g_library.references; }
int library_initializations() { return g_library.initializations; }
bool library_started() { return g_library.lock != nullptr; }
CLock* global_lock() { return g_library.global_lock; }
CRITICAL_SECTION* decision_lock() { return g_library.decision_lock; }
}  // namespace detail

}  // namespace qel::root
