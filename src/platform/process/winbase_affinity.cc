// GetProcessAffinityMask (declared at the end of winbase.h).
#include "platform/winbase.h"

#include <sched.h>

#include "platform/detail/posix.h"
#include "platform/processthreadsapi.h"
#include "platform/sysinfoapi.h"

namespace qel::platform {

BOOL GetProcessAffinityMask(HANDLE process, DWORD_PTR* process_mask, DWORD_PTR* system_mask) {
  // Only the current-process pseudo handle is accepted, even if another handle names the same
  // process.
  if (process != GetCurrentProcess()) return detail::fail_with(ERROR_INVALID_HANDLE);
  if (process_mask == nullptr || system_mask == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return detail::fail_errno();
  DWORD_PTR mask = 0;
  // Bit n stands for CPU n, so CPUs 0 and 2 give 5; the mask has 64 bits, so higher CPUs are left
  // out.
  for (int cpu = 0; cpu < 64; ++cpu)
    if (CPU_ISSET(cpu, &set)) mask |= DWORD_PTR{1} << cpu;
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  *process_mask = mask;
  *system_mask = info.dwActiveProcessorMask;
  return TRUE;
}

}  // namespace qel::platform
