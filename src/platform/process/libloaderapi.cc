#include "platform/libloaderapi.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dbghelp.h"
#include "platform/debugapi.h"
#include "platform/detail/faults.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/ntifs.h"
#include "platform/ntldr.h"
#include "platform/process/loaded_objects.h"
#include "platform/processthreadsapi.h"
#include "platform/sysinfoapi.h"
#include "platform/unicode.h"
#include "platform/winhttp.h"
#include "platform/winternl.h"

namespace qel::platform {
namespace {

// The function is reached through a getter so that the tables are constant-initialised: code
// that looks functions up during static initialisation must not find them still empty.
struct system_export {
  const char* name;
  FARPROC (*function)();
};

struct system_module {
  const wchar_t* name;
  const system_export* exports;
  std::size_t count;
};

template <auto* Fn>
FARPROC as_farproc() {
  return reinterpret_cast<FARPROC>(Fn);
}

const system_export kNtdllExports[] = {
    {"RtlGetVersion", &as_farproc<&RtlGetVersion>},
    {"NtQueryInformationProcess", &as_farproc<&NtQueryInformationProcess>},
    {"LdrLockLoaderLock", &as_farproc<&LdrLockLoaderLock>},
    {"LdrUnlockLoaderLock", &as_farproc<&LdrUnlockLoaderLock>},
    {"RtlIsCriticalSectionLockedByThread", &as_farproc<&RtlIsCriticalSectionLockedByThread>},
    {"RtlGetCurrentPeb", &as_farproc<&RtlGetCurrentPeb>},
    {"RtlDllShutdownInProgress", &as_farproc<&RtlDllShutdownInProgress>},
    {"NtQueryInformationFile", &as_farproc<&NtQueryInformationFile>},
    {"NtSetInformationFile", &as_farproc<&NtSetInformationFile>},
    {"RtlNtStatusToDosError", &as_farproc<&RtlNtStatusToDosError>},
};
const system_export kKernel32Exports[] = {
    {"GetProductInfo", &as_farproc<&GetProductInfo>},
    {"GetLogicalProcessorInformationEx", &as_farproc<&GetLogicalProcessorInformationEx>},
    {"IsDebuggerPresent", &as_farproc<&IsDebuggerPresent>},
    {"SetThreadDescription", &as_farproc<&SetThreadDescription>},
    {"GetThreadDescription", &as_farproc<&GetThreadDescription>},
    {"SetUnhandledExceptionFilter", &as_farproc<&SetUnhandledExceptionFilter>},
    {"QueryUnbiasedInterruptTime", &as_farproc<&QueryUnbiasedInterruptTime>},
    {"GetTickCount", &as_farproc<&GetTickCount>},
    {"GetTickCount64", &as_farproc<&GetTickCount64>},
};

// The HTTP client's module: its message table serves FormatMessageW (FROM_HMODULE).
const system_export kWinHttpExports[] = {
    {"WinHttpCrackUrl", &as_farproc<&WinHttpCrackUrl>},
};

// The dump library (dump/): loaded from the system folder by the crash guard.
const system_export kDbgHelpExports[] = {
    {"MiniDumpWriteDump", &as_farproc<&MiniDumpWriteDump>},
};

const system_module kSystemModules[] = {
    {L"ntdll", kNtdllExports, std::size(kNtdllExports)},
    {L"kernel32", kKernel32Exports, std::size(kKernel32Exports)},
    {L"winhttp", kWinHttpExports, std::size(kWinHttpExports)},
    {L"dbghelp", kDbgHelpExports, std::size(kDbgHelpExports)},
};

std::wstring base_name(std::wstring name) {
  std::transform(name.begin(), name.end(), name.begin(), [](wchar_t c) { return std::towlower(c); });
  if (name.size() > 4 && name.compare(name.size() - 4, 4, L".dll") == 0) name.resize(name.size() - 4);
  return name;
}

const system_module* as_system_module(HMODULE module) {
  for (const auto& m : kSystemModules)
    if (reinterpret_cast<HMODULE>(const_cast<system_module*>(&m)) == module) return &m;
  return nullptr;
}

// dlsym on the main program's handle searches every object of the global scope, loaded
// libraries included; a module's exports are its own symbols only. So a symbol found through the
// main executable's handle counts only when the executable itself defines it (its dynamic
// symbols: executables are linked with their symbols exported).
bool defined_by_main_if_main(void* module, void* symbol) {
  static void* const main_program = ::dlopen(nullptr, RTLD_LAZY);
  if (module != main_program) return true;
  link_map* const owner = detail::object_containing(symbol);
  if (owner == nullptr) return false;
  link_map* main_map = nullptr;
  if (::dlinfo(main_program, RTLD_DI_LINKMAP, &main_map) != 0 || main_map == nullptr) return false;
  return owner == main_map;
}

// The recorded path of the loaded object whose file is named `file`; nothing when none is. The
// main program's recorded path is empty, so an empty name finds it, as dlopen("") does.
std::optional<std::string> loaded_object_named(const std::string& file) {
  struct search {
    const std::string& file;
    std::optional<std::string> path;
  } wanted{file, std::nullopt};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& wanted = *static_cast<search*>(data);
        const std::string_view path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        const std::size_t slash = path.rfind('/');
        if (path.substr(slash == std::string_view::npos ? 0 : slash + 1) != wanted.file) return 0;
        wanted.path = std::string(path);
        return 1;
      },
      &wanted);
  return wanted.path;
}

// A name without a folder is compared with the loaded objects' file names, as Windows compares it
// with the loaded modules' names: dlopen(RTLD_NOLOAD) of a name it has not seen searches every
// library folder for such a file first (44 failing opens for a module that is not there). The
// recorded path of the one found is a name the loader knows, so dlopen answers it without a file.
std::optional<std::string> path_to_ask_the_loader(LPCWSTR name) {
  std::string path = unicode::wide_to_path(name);
  if (path.find('/') != std::string::npos) return path;
  return loaded_object_named(path);
}

}  // namespace

HMODULE GetModuleHandleW(LPCWSTR name) {
  if (name == nullptr) return static_cast<HMODULE>(::dlopen(nullptr, RTLD_LAZY));
  const std::wstring wanted = base_name(name);
  for (const auto& m : kSystemModules)
    if (wanted == m.name) return reinterpret_cast<HMODULE>(const_cast<system_module*>(&m));
  const std::optional<std::string> path = path_to_ask_the_loader(name);
  void* handle = path ? ::dlopen(path->c_str(), RTLD_LAZY | RTLD_NOLOAD) : nullptr;
  if (handle == nullptr) return detail::fail_with(ERROR_MOD_NOT_FOUND), nullptr;
  ::dlclose(handle);  // RTLD_NOLOAD still counts a reference; the module stays loaded
  return static_cast<HMODULE>(handle);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (module == nullptr || name == nullptr) return detail::fail_with(ERROR_INVALID_HANDLE), nullptr;
  if (auto injected = detail::injected_failure("GetProcAddress", name)) return detail::fail_with(*injected), nullptr;
  if (const system_module* m = as_system_module(module)) {
    for (std::size_t i = 0; i < m->count; ++i)
      if (std::strcmp(m->exports[i].name, name) == 0) return m->exports[i].function();
    return detail::fail_with(ERROR_PROC_NOT_FOUND), nullptr;
  }
  void* symbol = ::dlsym(module, name);
  if (symbol == nullptr || !defined_by_main_if_main(module, symbol))
    return detail::fail_with(ERROR_PROC_NOT_FOUND), nullptr;
  return reinterpret_cast<FARPROC>(symbol);
}

HMODULE LoadLibraryW(LPCWSTR file_name) {
  if (file_name == nullptr || *file_name == L'\0') return detail::fail_with(ERROR_INVALID_PARAMETER), nullptr;
  std::wstring path(file_name);
  std::replace(path.begin(), path.end(), L'\\', L'/');
  if (auto injected = detail::injected_failure("LoadLibraryW", unicode::wide_to_path(path)))
    return detail::fail_with(*injected), nullptr;
  const std::size_t slash = path.find_last_of(L'/');
  std::wstring folder = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
  const std::wstring wanted = base_name(slash == std::wstring::npos ? path : path.substr(slash + 1));
  wchar_t system_folder[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(system_folder, MAX_PATH);
  std::wstring system(system_folder, length < MAX_PATH ? length : 0);
  while (!system.empty() && system.back() == L'/') system.pop_back();
  if (folder.empty() || folder == system)
    for (const auto& m : kSystemModules)
      if (wanted == m.name) return reinterpret_cast<HMODULE>(const_cast<system_module*>(&m));
  void* handle = ::dlopen(unicode::wide_to_path(path).c_str(), RTLD_NOW);
  if (handle == nullptr) return detail::fail_with(ERROR_MOD_NOT_FOUND), nullptr;
  return static_cast<HMODULE>(handle);
}

}  // namespace qel::platform
