/*
 * Keeps a table of window classes, keyed by lower-cased name and owning instance, which the
 * register, look-up and unregister calls share under one lock. The table is reached through an
 * exported C function, so that copies of this code in several modules of a process can meet in one
 * table. The metrics, GUI thread and hung-window calls use no table and answer as for a process
 * that shows no windows.
 */
#include "platform/winuser.h"

#include <dlfcn.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/detail/ascii_case.h"
#include "platform/detail/faults.h"
#include "platform/detail/posix.h"
#include "platform/libloaderapi.h"
#include "platform/processthreadsapi.h"

namespace qel::platform {
namespace {

constexpr UINT kRecordSize = 80;
constexpr ULONG_PTR kLargestAtom = 0xFFFF;  // names at or below this address are class atoms

// Holds its own copy of the name, because the caller's string need not outlive the registration.
struct class_entry {
  WNDCLASSEXW record;
  std::wstring name;
};

struct class_table {
  std::mutex lock;
  std::map<std::pair<std::wstring, HINSTANCE>, class_entry> classes;
};

// Null is turned away as well, since its address is 0.
bool valid_name(LPCWSTR name) { return reinterpret_cast<ULONG_PTR>(name) > kLargestAtom; }

// A null instance stands for the main executable, so null and that module's handle lead to the
// same key.
HINSTANCE owner(HINSTANCE instance) { return instance != nullptr ? instance : GetModuleHandleW(nullptr); }

}  // namespace
}  // namespace qel::platform

// The anchor of the process-wide table. Exported by name from an executable linked with
// exports; a shared library that keeps its copy of the layer private finds it with dlsym.
extern "C" [[gnu::visibility("default")]] void* qel_platform_window_class_table() {
  // Never destroyed: modules may look their storage up from exit handlers.
  static auto* const table = new qel::platform::class_table;
  return table;
}

namespace qel::platform {
namespace {

class_table& table() {
  // The static initializer runs once even when threads race. When dlsym finds no exported anchor,
  // this module's own table serves.
  static class_table* const shared = [] {
    auto* anchor = reinterpret_cast<void* (*)()>(::dlsym(RTLD_DEFAULT, "qel_platform_window_class_table"));
    if (anchor == nullptr) anchor = &qel_platform_window_class_table;
    return static_cast<class_table*>(anchor());
  }();
  return *shared;
}

}  // namespace

ATOM RegisterClassExW(const WNDCLASSEXW* record) {
  if (record == nullptr || record->cbSize != kRecordSize || !valid_name(record->lpszClassName))
    return detail::fail_with(ERROR_INVALID_PARAMETER), 0;
  if (auto error = detail::injected_failure("RegisterClassExW")) return detail::fail_with(*error), 0;
  class_table& classes = table();
  std::lock_guard guard(classes.lock);
  auto key = std::make_pair(detail::ascii_lower(record->lpszClassName), owner(record->hInstance));
  // An existing entry is left as it was, so a duplicate registration changes nothing.
  auto [it, inserted] = classes.classes.try_emplace(std::move(key), class_entry{*record, record->lpszClassName});
  if (!inserted) return detail::fail_with(ERROR_CLASS_ALREADY_EXISTS), 0;
  // Has to follow the insertion: the pointer must refer to the string inside the map node, which
  // stays in place until the class is erased.
  it->second.record.lpszClassName = it->second.name.c_str();
  // Windows atoms live in 0xC000..0xFFFF; any nonzero value tells success here.
  return static_cast<ATOM>(0xC000 + classes.classes.size() % 0x4000);
}

BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR class_name, WNDCLASSEXW* record) {
  if (record == nullptr || !valid_name(class_name)) return detail::fail_with(ERROR_INVALID_PARAMETER);
  if (auto error = detail::injected_failure("GetClassInfoExW")) return detail::fail_with(*error);
  class_table& classes = table();
  std::lock_guard guard(classes.lock);
  auto it = classes.classes.find(std::make_pair(detail::ascii_lower(class_name), owner(instance)));
  if (it == classes.classes.end()) return detail::fail_with(ERROR_CLASS_DOES_NOT_EXIST);
  *record = it->second.record;
  // The caller gets its own pointer back, because one into the table would dangle once the class
  // is unregistered.
  record->lpszClassName = class_name;
  return TRUE;
}

BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE instance) {
  if (!valid_name(class_name)) return detail::fail_with(ERROR_INVALID_PARAMETER);
  class_table& classes = table();
  std::lock_guard guard(classes.lock);
  if (classes.classes.erase(std::make_pair(detail::ascii_lower(class_name), owner(instance))) == 0)
    return detail::fail_with(ERROR_CLASS_DOES_NOT_EXIST);
  return TRUE;
}

int GetSystemMetrics(int) { return 0; }

BOOL GetGUIThreadInfo(DWORD thread_id, GUITHREADINFO* info) {
  if (info == nullptr || info->cbSize != sizeof(GUITHREADINFO)) return detail::fail_with(ERROR_INVALID_PARAMETER);
  const auto threads = thread_ids_of_current_process();
  // An id outside this process is refused, while a known thread gets a record whose window handles
  // are all null.
  if (std::find(threads.begin(), threads.end(), thread_id) == threads.end())
    return detail::fail_with(ERROR_INVALID_PARAMETER);
  *info = GUITHREADINFO{};
  info->cbSize = sizeof(GUITHREADINFO);
  return TRUE;
}

BOOL IsHungAppWindow(HWND) { return FALSE; }

}  // namespace qel::platform
