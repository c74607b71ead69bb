/*
 * Answers NtQueryInformationProcess for two classes, basic information from /proc and the
 * scheduler, and a protection byte that only tests change. The class and length are checked first,
 * then the handle is resolved to a pid, and last the answer is filled in. Failures come back as
 * NTSTATUS values.
 */
#include "platform/winternl.h"

#include <sched.h>

#include <atomic>
#include <cstring>

#include "platform/process/processes.h"
#include "platform/process/procfs.h"
#include "platform/errhandlingapi.h"
#include "platform/ntldr.h"
#include "platform/processthreadsapi.h"
#include "platform/testing/process_protection.h"
#include "platform/winnt.h"

namespace qel::platform {
namespace {

constexpr NTSTATUS kInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
constexpr NTSTATUS kStillActive = 0x103;

// 0 unless a test sets it: Linux has no protected processes.
std::atomic<UCHAR> g_own_protection{0};

// Gives 0 when the affinity cannot be read, so the rest of the basic information is still
// delivered.
ULONG_PTR affinity_of(DWORD pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(static_cast<pid_t>(pid), sizeof(set), &set) != 0) return 0;
  ULONG_PTR mask = 0;
  for (int cpu = 0; cpu < 64; ++cpu)
    if (CPU_ISSET(cpu, &set)) mask |= ULONG_PTR{1} << cpu;
  return mask;
}

NTSTATUS basic_information(DWORD pid, PROCESS_BASIC_INFORMATION* information) {
  const auto stat = detail::read_proc_stat(pid);
  if (!stat) return STATUS_INVALID_HANDLE;  // the process behind the handle has gone
  // A process that still has a stat record is reported as running.
  information->ExitStatus = kStillActive;
  // The address only has meaning inside its own process, so other processes get null.
  information->PebBaseAddress = pid == GetCurrentProcessId() ? RtlGetCurrentPeb() : nullptr;
  information->AffinityMask = affinity_of(pid);
  information->BasePriority = detail::base_priority_of(detail::priority_class_of(*stat));
  information->UniqueProcessId = pid;
  information->InheritedFromUniqueProcessId = stat->parent_pid;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESSINFOCLASS type, PVOID information, ULONG length,
                                   ULONG* return_length) {
  ULONG expected = 0;
  switch (type) {
    case ProcessBasicInformation:
      expected = sizeof(PROCESS_BASIC_INFORMATION);
      break;
    case ProcessProtectionInformation:
      expected = 1;
      break;
    default:
      return kInvalidInfoClass;
  }
  // The length must match exactly; a larger buffer is refused too.
  if (length != expected || information == nullptr) return kInfoLengthMismatch;
  const auto pid = detail::process_id_of(process, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION);
  // process_id_of reports through the last error, which is translated here; anything but access
  // denied becomes an invalid handle.
  if (!pid) return GetLastError() == ERROR_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_INVALID_HANDLE;
  if (return_length) *return_length = expected;
  if (type == ProcessProtectionInformation) {
    // The stored byte applies to the calling process alone; others report 0.
    const UCHAR protection = *pid == GetCurrentProcessId() ? g_own_protection.load(std::memory_order_relaxed) : 0;
    std::memcpy(information, &protection, 1);
    return STATUS_SUCCESS;
  }
  return basic_information(*pid, static_cast<PROCESS_BASIC_INFORMATION*>(information));
}

// Ignores the request and reports zero bytes, so a caller does not read a stale length.
NTSTATUS NtSystemDebugControl(ULONG, PVOID, ULONG, PVOID, ULONG, ULONG* return_length) {
  if (return_length != nullptr) *return_length = 0;
  return STATUS_NOT_IMPLEMENTED;
}

namespace testing {

// Relaxed order is enough because no other data is published with this byte.
void set_current_process_protection(UCHAR protection) { g_own_protection.store(protection, std::memory_order_relaxed); }

}  // namespace testing

}  // namespace qel::platform
