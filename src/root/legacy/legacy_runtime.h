// The older layer's runtime part: platform facts, the processor feature word, the hooks the
// hashing code uses, the native entry points of the file layer and the mapping registry.
// Functions return a Windows error code (0 for success) and never throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "platform/synchapi.h"
#include "platform/windef.h"
#include "qel_test_hooks.h"
#include "root/hashes/cpu_features.h"
#include "root/hashes/runtime_hooks.h"

namespace qel::root {

// The code of a guarded call whose function raised an exception.
inline constexpr std::uint32_t ERROR_GUARDED_CALL_EXCEPTION = 42003;

// Operating-system version code of the platform and version numbers (see os_version_code).
std::int32_t classify_os_version(bool nt, std::uint32_t major, std::uint32_t minor, std::uint32_t build);
// The current code (0 before the runtime read the platform facts).
std::int32_t os_version_code();
// Whether the current code is at least `code` and at least 17.
bool IsOsVersionAtLeast(std::int32_t code);

struct platform_facts {
  std::uint32_t page_size;
  std::uint32_t allocation_granularity;
  std::uintptr_t highest_application_address;
  std::uint32_t processor_count;  // cores when they could be counted
  std::uint16_t native_architecture;
  std::int32_t os_version_code;
  std::uint32_t logical_processors;
  std::uint32_t usable_processors;  // processors of the process's affinity
};
const platform_facts& legacy_platform_facts();
const cpu_info& legacy_cpu_info();


// Native entry points of the file layer, looked up by name in the layer's "NTDLL.DLL" (and
// "KERNEL32.DLL") pseudo modules. Only what the platform layer itself exports is found; the
// native "\??\" opens, reads and writes are absent on Linux, so the file layer always takes its
// documented Win32 fallbacks.
struct native_entry_points {
  platform::FARPROC RtlNtStatusToDosError, RtlInitUnicodeString, NtCreateFile, NtReadFile, NtWriteFile,
      NtQueryInformationFile, NtSetInformationFile, NtQuerySystemInformation, NtClose, NtFsControlFile,
      NtDeviceIoControlFile, NtWaitForSingleObject, RtlSetThreadErrorMode, RtlGetVersion, RtlPcToFileHeader,
      LdrLockLoaderLock, LdrUnlockLoaderLock, NtQueryDirectoryFileEx;
  platform::FARPROC GetLogicalProcessorInformationEx, GetLogicalProcessorInformation;
};
const native_entry_points& native_calls();

// The views of the older layer's file mappings: views made by MapFile with their section, and
// views mapped again with their number of users and their section.
struct mapping_registry {
  platform::CRITICAL_SECTION* lock = nullptr;
  std::map<void*, platform::HANDLE> views;
  std::map<void*, std::pair<int, platform::HANDLE>> remapped;
};
// Null while the runtime is not initialised.
mapping_registry* legacy_mappings();

// The self-protection driver's device, INVALID_HANDLE_VALUE when it could not be opened.
platform::HANDLE self_protection_device();

// Mode 1 adds a reference (starting the runtime on the first), 0 releases one.
std::uint32_t AddRefRuntime(int mode);
// The facts, the feature detection, the hooks and the dispatch word without any counting;
// returns false in every case.
bool init_runtime(bool run);
// Counted initialisation (entry points, mapping registry, driver, processor counts, locale).
std::uint32_t InitializeRuntime();
std::uint32_t UninitializeRuntime();

namespace detail {
#if QEL_TEST_HOOKS
// Counts for tests: runtime references and initialisation nesting.
int runtime_references();
int runtime_initializations();
#endif  // QEL_TEST_HOOKS
}  // namespace detail

}  // namespace qel::root
