/*
 * Keeps one process-wide state, g_runtime, behind two counters: references, moved by
 * AddRefRuntime, and initializations, moved by InitializeRuntime and UninitializeRuntime. The
 * first reference creates the lock, reads the platform facts and processor features and installs
 * the hooks for the hashing code. The first initialisation then looks up native entry points,
 * opens the driver device, counts processors and builds the mapping registry. InitializeRuntime
 * takes a reference itself when there is no lock yet, and the last release unwinds open
 * initialisations before it deletes the lock.
 */
#include "root/legacy/legacy_runtime.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/excpt.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/libloaderapi.h"
#include "platform/memoryapi.h"
#include "platform/processthreadsapi.h"
#include "platform/sysinfoapi.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "platform/winternl.h"
#include "root/legacy/legacy_config.h"

namespace qel::root {
namespace {

using namespace qel::platform;

// A non-null lock marks a started runtime, and non-null mappings an initialised one. The driver
// starts as INVALID_HANDLE_VALUE, not null, because that is the value the close step tests for.
struct runtime_state {
  int references = 0;
  CRITICAL_SECTION* lock = nullptr;
  int initializations = 0;
  platform_facts facts{};
  cpu_info cpu{};
  native_entry_points native{};
  HANDLE driver = INVALID_HANDLE_VALUE;
  mapping_registry* mappings = nullptr;
};

runtime_state g_runtime;

// VirtualAlloc and VirtualFree for the hashing code.
std::uint32_t reserve_commit(void** base, std::size_t size, std::uint32_t type, std::uint32_t protection) {
  // *base goes in as the wanted address, null letting the system choose, and comes back as the
  // actual one; on failure it keeps its old value.
  if (base == nullptr || size == 0) return ERROR_INVALID_PARAMETER;
  void* address = VirtualAlloc(*base, size, type, protection);
  if (address == nullptr) return GetLastError();
  *base = address;
  return ERROR_SUCCESS;
}

std::uint32_t virtual_release(void* base, std::size_t size, std::uint32_t type) {
  if (base == nullptr) return ERROR_INVALID_PARAMETER;
  // VirtualFree demands size 0 with MEM_RELEASE, which frees the whole reservation, so the
  // caller's size is used only for other types.
  return VirtualFree(base, type == MEM_RELEASE ? 0 : size, type) ? ERROR_SUCCESS : GetLastError();
}

// The process's affinity mask; 0 when unknown.
std::uint64_t process_affinity_mask() {
  DWORD_PTR process = 0, system = 0;
  return GetProcessAffinityMask(GetCurrentProcess(), &process, &system) ? process : 0;
}

struct version_threshold {
  std::uint32_t build;
  std::int32_t code;
};

// Windows 10 and 11 (major version 10) by build.
constexpr version_threshold kNt10Builds[] = {
    {22631, 35}, {22621, 34}, {22000, 33}, {19047, 32}, {19046, 31}, {19045, 30}, {19044, 29}, {19043, 28}, {19042, 27},
    {19000, 26}, {18363, 25}, {18000, 24}, {17600, 23}, {17000, 22}, {16000, 21}, {15000, 20}, {14000, 19}, {10586, 18},
};

// For major version 6 the code is 13 plus the minor number, so 6.1 gives 14 and 6.3 gives 16; from
// minor 4 on it is held at 17.
std::int32_t classify_nt(std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
  if (major < 5) return 10;
  if (major == 5) return minor == 0 ? 11 : 12;
  if (major == 6) return minor >= 4 ? 17 : 13 + static_cast<std::int32_t>(minor);
  if (major < 10) return 17;
  if (major > 10) return 35;
  // The table must stay in descending order, since the first threshold not above the build wins:
  // build 19041 passes over 19042 and stops at 19000, giving 26. Builds below 10586 fall through
  // to 17.
  for (const auto& t : kNt10Builds)
    if (build >= t.build) return t.code;
  return 17;
}

std::int32_t classify_not_nt(std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
  if (major != 4) return 0;
  // On these systems the upper half of the build number repeats the version. 0x040A08AE, for
  // instance, is 4.10 with build 0x08AE = 2222, which gives code 4.
  const std::uint32_t low_build = build & 0xFFFF;
  if (minor == 0) return low_build < 1111 ? 1 : 2;
  if (minor < 90) return low_build < 2222 ? 3 : 4;
  return 5;
}

// RtlGetVersion, looked up once in "NTDLL.DLL". The layer always exports it, so the older
// GetVersionExW route is not needed.
std::int32_t read_version_code() {
  using rtl_get_version = NTSTATUS (*)(RTL_OSVERSIONINFOEXW*);
  static const auto get_version =
      reinterpret_cast<rtl_get_version>(GetProcAddress(GetModuleHandleW(L"NTDLL.DLL"), "RtlGetVersion"));
  RTL_OSVERSIONINFOEXW info{};
  // RtlGetVersion needs the structure size filled in before the call, as it tells which form of
  // the record is passed.
  info.dwOSVersionInfoSize = sizeof(info);
  if (get_version == nullptr || get_version(&info) != 0) return 0;
  return classify_os_version(info.dwPlatformId == VER_PLATFORM_WIN32_NT, info.dwMajorVersion, info.dwMinorVersion,
                             info.dwBuildNumber);
}

// The processor count set here is the system's logical count; count_processors later replaces it
// with the number of cores if it can read them.
void read_platform_facts(platform_facts& facts) {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  facts.page_size = info.dwPageSize;
  facts.allocation_granularity = info.dwAllocationGranularity;
  facts.highest_application_address = reinterpret_cast<std::uintptr_t>(info.lpMaximumApplicationAddress);
  facts.processor_count = info.dwNumberOfProcessors;
  facts.os_version_code = read_version_code();
}

// The function's own result is passed on as the error code, and an exception becomes 42003 in
// place of unwinding into the caller.
std::uint32_t run_guarded(const guarded_pair* pair) {
  if (pair == nullptr || pair->function == nullptr) return ERROR_BAD_ARGUMENTS;
  DWORD result = 0;
  if (guarded_call(pair->function, pair->argument, &result) != 0) return ERROR_GUARDED_CALL_EXCEPTION;
  return result;
}

// What the first runtime reference and init_runtime share: facts, features, hooks, word.
void detect_and_install() {
  read_platform_facts(g_runtime.facts);
  detect_cpu_features(&g_runtime.cpu);
  // A detection that found nothing leaves the word at its present value.
  if (g_runtime.cpu.features != 0) cpu_feature_word.store(g_runtime.cpu.features, std::memory_order_relaxed);
  // Starts from a copy of the hooks now installed, so members not set below keep their values when
  // the set is installed again.
  runtime_hooks hooks = legacy_hooks();
  hooks.allocate = &std::malloc;
  hooks.release = &std::free;
  hooks.reserve_commit = &reserve_commit;
  hooks.virtual_release = &virtual_release;
  hooks.guarded_call = &run_guarded;
  if (g_runtime.facts.page_size != 0) hooks.page_size = g_runtime.facts.page_size;
  install_legacy_hooks(hooks);
}

void look_up_entry_points(native_entry_points& n) {
  auto ntdll = [](const char* name) { return GetProcAddress(GetModuleHandleW(L"NTDLL.DLL"), name); };
  auto kernel32 = [](const char* name) { return GetProcAddress(GetModuleHandleW(L"KERNEL32.DLL"), name); };
  n.GetLogicalProcessorInformationEx = kernel32("GetLogicalProcessorInformationEx");
  // The older call is looked up only as a substitute; when the Ex form exists, its slot is left as
  // it was.
  if (n.GetLogicalProcessorInformationEx == nullptr)
    n.GetLogicalProcessorInformation = kernel32("GetLogicalProcessorInformation");
  n.RtlNtStatusToDosError = ntdll("RtlNtStatusToDosError");
  n.RtlInitUnicodeString = ntdll("RtlInitUnicodeString");
  n.NtCreateFile = ntdll("NtCreateFile");
  n.NtReadFile = ntdll("NtReadFile");
  n.NtWriteFile = ntdll("NtWriteFile");
  n.NtQueryInformationFile = ntdll("NtQueryInformationFile");
  n.NtSetInformationFile = ntdll("NtSetInformationFile");
  n.NtQuerySystemInformation = ntdll("NtQuerySystemInformation");
  n.NtClose = ntdll("NtClose");
  n.NtFsControlFile = ntdll("NtFsControlFile");
  n.NtDeviceIoControlFile = ntdll("NtDeviceIoControlFile");
  n.NtWaitForSingleObject = ntdll("NtWaitForSingleObject");
  n.RtlSetThreadErrorMode = ntdll("RtlSetThreadErrorMode");
  n.RtlGetVersion = ntdll("RtlGetVersion");
  n.RtlPcToFileHeader = ntdll("RtlPcToFileHeader");
  n.LdrLockLoaderLock = ntdll("LdrLockLoaderLock");
  n.LdrUnlockLoaderLock = ntdll("LdrUnlockLoaderLock");
  n.NtQueryDirectoryFileEx = ntdll("NtQueryDirectoryFileEx");
  SetLastError(ERROR_SUCCESS);  // a missing entry point is not an error
}

// Cores and logical processors from the processor-core records (a first buffer of 640 bytes,
// one larger retry); the processors the process may use from its affinity mask.
void count_processors(platform_facts& facts, const native_entry_points& n) {
  using get_information = BOOL (*)(LOGICAL_PROCESSOR_RELATIONSHIP, SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*, DWORD*);
  const auto get = reinterpret_cast<get_information>(n.GetLogicalProcessorInformationEx);
  if (get != nullptr) {
    DWORD length = 640;
    // The division rounds down, so one more record is added to make the buffer hold at least the
    // byte length passed to the call.
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX> records(
        length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX) + 1);
    BOOL ok = get(RelationProcessorCore, records.data(), &length);
    // The failed call has put the required byte count in length, which sizes the single retry. If
    // that fails too, the counts already in facts stay.
    if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      records.resize(length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX) + 1);
      ok = get(RelationProcessorCore, records.data(), &length);
    }
    if (ok) {
      std::uint32_t cores = 0, logical = 0;
      // Each record stands for one core. The walk steps by the structure's size, so it relies on
      // the layer returning records of exactly that size.
      for (std::size_t i = 0; i < length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX); ++i) {
        ++cores;
        for (WORD group = 0; group < records[i].Processor.GroupCount && group < 1; ++group) {
          const std::uint64_t mask = records[i].Processor.GroupMask[group].Mask;
          // Each set bit is one logical processor of the core: a mask of 0x3 adds 2. Only the
          // first group of a record is counted.
          logical += popcount64(&mask);
        }
      }
      facts.logical_processors = std::max(facts.logical_processors, logical);
      if (cores != 0) facts.processor_count = cores;
    }
  }
  const std::uint64_t affinity = process_affinity_mask();
  // An affinity mask of 0xF gives 4 usable processors; with the mask unknown, the logical count
  // stands in.
  facts.usable_processors = affinity != 0 ? popcount64(&affinity) : facts.logical_processors;
}

// Runs under the runtime lock on the first initialisation only. Entry points come first because
// count_processors calls through them, and the version code must already have been read by
// AddRefRuntime, since the architecture is taken only from code 15 upwards.
std::uint32_t initialize_runtime_once() {
  look_up_entry_points(g_runtime.native);
  auto* mappings = new (std::nothrow) mapping_registry;
  if (mappings == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // The native processor architecture from the shared user data page; the native system
  // information is not exported by the layer.
  if (g_runtime.facts.os_version_code >= 15)
    g_runtime.facts.native_architecture = GetUserSharedData().NativeProcessorArchitecture;
  g_runtime.driver =
      OpenDevice(L"\\\\.\\" + FormatDeviceName(L"qelSP"), GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
  count_processors(g_runtime.facts, g_runtime.native);
  // This sets the locale of the whole process, and uninitialising does not restore it.
  std::setlocale(LC_ALL, "");
  mappings->lock = new (std::nothrow) CRITICAL_SECTION;
  if (mappings->lock == nullptr) {
    delete mappings;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  InitializeCriticalSection(mappings->lock);
  // Published only once its lock is ready, so a non-null legacy_mappings() always comes with a
  // usable lock.
  g_runtime.mappings = mappings;
  return ERROR_SUCCESS;
}

void uninitialize_runtime_once() {
  if (mapping_registry* mappings = g_runtime.mappings) {
    // The registry holds the only pointer to its lock, so the lock has to be torn down before the
    // registry itself.
    DeleteCriticalSection(mappings->lock);
    delete mappings->lock;
    delete mappings;
    g_runtime.mappings = nullptr;
  }
  if (g_runtime.driver != INVALID_HANDLE_VALUE) CloseHandle(g_runtime.driver);
  // Resetting the handle keeps a later round from closing it twice. The facts and entry points
  // remain readable after this.
  g_runtime.driver = INVALID_HANDLE_VALUE;
}

}  // namespace

std::int32_t classify_os_version(bool nt, std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
  return nt ? classify_nt(major, minor, build) : classify_not_nt(major, minor, build);
}

std::int32_t os_version_code() { return g_runtime.facts.os_version_code; }

// The floor of 17 holds whatever is asked: with a current code of 14, even a query for 13 is
// false.
bool IsOsVersionAtLeast(std::int32_t code) {
  const std::int32_t current = os_version_code();
  return current >= code && current >= 17;
}

const platform_facts& legacy_platform_facts() { return g_runtime.facts; }
const cpu_info& legacy_cpu_info() { return g_runtime.cpu; }
const native_entry_points& native_calls() { return g_runtime.native; }
mapping_registry* legacy_mappings() { return g_runtime.mappings; }
HANDLE self_protection_device() { return g_runtime.driver; }

std::uint32_t AddRefRuntime(int mode) {
  if (mode == 1) {
    // Only the step from 0 to 1 goes on to start the runtime; later references just count.
    if (g_runtime.references++ > 0) return ERROR_SUCCESS;
    g_runtime.lock = new (std::nothrow) CRITICAL_SECTION;
    if (g_runtime.lock == nullptr) {
      // Takes back the increment above, so that the next call tries the start again.
      g_runtime.references = 0;
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    InitializeCriticalSection(g_runtime.lock);
    detect_and_install();
    wchar_t product_key[256];
    GetProductRegistryKey(product_key, std::size(product_key));
    return ERROR_SUCCESS;
  }
  // Other modes, and a release without a reference, do nothing and still report success.
  if (mode != 0 || g_runtime.references == 0) return ERROR_SUCCESS;
  // On the last release the loop below must run while the lock still exists: UninitializeRuntime
  // returns at once on a null lock without lowering the count, so with the lock gone first the
  // loop would never end.
  if (--g_runtime.references > 0) return ERROR_SUCCESS;
  while (g_runtime.initializations > 0) UninitializeRuntime();
  DeleteCriticalSection(g_runtime.lock);
  delete g_runtime.lock;
  g_runtime.lock = nullptr;
  return ERROR_SUCCESS;
}

// Takes no reference and creates no lock, so InitializeRuntime still has to start the runtime
// after it.
bool init_runtime(bool run) {
  if (run) detect_and_install();
  return false;
}

// A reference taken here is kept on success, and UninitializeRuntime does not drop it;
// AddRefRuntime(0) is needed to end the runtime.
std::uint32_t InitializeRuntime() {
  bool started_here = false;
  if (g_runtime.lock == nullptr) {
    if (const std::uint32_t code = AddRefRuntime(1)) return code;
    started_here = true;
  }
  EnterCriticalSection(g_runtime.lock);
  std::uint32_t code = ERROR_SUCCESS;
  if (g_runtime.initializations++ == 0) {
    code = initialize_runtime_once();
    // The count was 0 before this call, so resetting it lets a later call try the whole
    // initialisation again.
    if (code != ERROR_SUCCESS) g_runtime.initializations = 0;
  }
  LeaveCriticalSection(g_runtime.lock);
  // Must come after leaving the lock, as dropping the last reference deletes it.
  if (code != ERROR_SUCCESS && started_here) AddRefRuntime(0);
  return code;
}

std::uint32_t UninitializeRuntime() {
  if (g_runtime.lock == nullptr) return ERROR_SUCCESS;
  EnterCriticalSection(g_runtime.lock);
  // Surplus calls find the count at 0 and change nothing; only the step from 1 to 0 tears down.
  // The runtime lock itself outlives this, as it belongs to the references.
  if (g_runtime.initializations > 0 && --g_runtime.initializations == 0) uninitialize_runtime_once();
  LeaveCriticalSection(g_runtime.lock);
  return ERROR_SUCCESS;
}

namespace detail {
#if QEL_TEST_HOOKS
int runtime_references() { return g_runtime.references; }
int runtime_initializations() { return g_runtime.initializations; }
#endif  // QEL_TEST_HOOKS
}  // namespace detail

}  // namespace qel::root
