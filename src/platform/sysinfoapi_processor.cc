// GetSystemInfo and GetNativeSystemInfo (declared at the end of sysinfoapi.h).
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/sysinfoapi.h"
#include "platform/winternl.h"

namespace qel::platform {
namespace {

constexpr DWORD kAllocationGranularity = 65536;
constexpr ULONG_PTR kMinimumApplicationAddress = 0x10000;
// The last address included in the range: 2^47 - 65536 - 1 = 0x7FFFFFFEFFFF.
constexpr ULONG_PTR kMaximumApplicationAddress = (ULONG_PTR{1} << 47) - kAllocationGranularity - 1;

// Settled by the preprocessor, so an x86-64 build reports AMD64 even when it runs emulated on
// another processor.
USHORT build_architecture() {
#if defined(__x86_64__)
  return PROCESSOR_ARCHITECTURE_AMD64;
#elif defined(__aarch64__)
  return PROCESSOR_ARCHITECTURE_ARM64;
#else
  return PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
}

// The first value of a "name : value" line of /proc/cpuinfo; 0 when absent.
unsigned cpuinfo_number(const std::string& name) {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, name.size(), name) != 0) continue;
    const auto colon = line.find(':');
    // The name must be followed by nothing but blanks up to the colon. Looking for "model" thus
    // skips "model name : ...", where the next non-blank character is "n".
    if (colon == std::string::npos || line.find_first_not_of(" \t", name.size()) != colon) continue;
    try {
      // stoul skips leading blanks and stops at the first non-digit; it throws when there is no
      // number, which ends as 0.
      return static_cast<unsigned>(std::stoul(line.substr(colon + 1)));
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// Bit n stands for CPU n that the calling thread may run on: CPUs 0 and 2 give 5. CPUs from 64 up
// have no bit, and a failed call gives 0.
DWORD_PTR affinity_mask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  DWORD_PTR mask = 0;
  for (int cpu = 0; cpu < 64; ++cpu)
    if (CPU_ISSET(cpu, &set)) mask |= DWORD_PTR{1} << cpu;
  return mask;
}

void fill_system_info(SYSTEM_INFO* info, USHORT architecture) {
  *info = SYSTEM_INFO{};
  info->wProcessorArchitecture = architecture;
  info->dwPageSize = static_cast<DWORD>(::sysconf(_SC_PAGESIZE));
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(kMinimumApplicationAddress);
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(kMaximumApplicationAddress);
  info->dwActiveProcessorMask = affinity_mask();
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure; callers then still see one processor.
  info->dwNumberOfProcessors = online > 0 ? static_cast<DWORD>(online) : 1;
  info->dwProcessorType = architecture == PROCESSOR_ARCHITECTURE_AMD64 ? PROCESSOR_AMD_X8664 : 0;
  info->dwAllocationGranularity = kAllocationGranularity;
  info->wProcessorLevel = static_cast<WORD>(cpuinfo_number("cpu family"));
  // Model in the high byte, stepping in the low one: model 154 (0x9A) with stepping 3 gives
  // 0x9A03. The WORD cast drops model bits above the eighth.
  info->wProcessorRevision =
      static_cast<WORD>((cpuinfo_number("model") << 8) | (cpuinfo_number("stepping") & 0xFF));
}

}  // namespace

void GetSystemInfo(SYSTEM_INFO* info) {
  if (info != nullptr) fill_system_info(info, build_architecture());
}

// Differs from GetSystemInfo only in the architecture passed on, which also decides the processor
// type. A null pointer is ignored in both.
void GetNativeSystemInfo(SYSTEM_INFO* info) {
  if (info != nullptr) fill_system_info(info, GetUserSharedData().NativeProcessorArchitecture);
}

}  // namespace qel::platform
