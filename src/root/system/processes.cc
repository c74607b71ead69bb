/*
 * Answers questions about processes: parent, user, protection and a list of those running. The
 * list walks a system snapshot and opens each process that passes the filter for further details;
 * one that cannot be opened stays listed without them. The user is found by going from process to
 * token to account. Opening a process or token, asking for the parent and taking the snapshot
 * throw on failure, while the user and protection queries answer with an empty string or false.
 */
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"
#include "platform/libloaderapi.h"
#include "platform/processthreadsapi.h"
#include "platform/securitybaseapi.h"
#include "platform/tlhelp32.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "platform/winternl.h"
#include "root/exceptions.h"
#include "root/nocase.h"
#include "root/systools.h"

namespace qel::systools {
namespace {

namespace p = qel::platform;
using query_information_process = p::NTSTATUS (*)(p::HANDLE, p::PROCESSINFOCLASS, p::PVOID, p::ULONG, p::ULONG*);

// A plain check and store: two threads at worst both look it up.
query_information_process parent_query() {
  static std::atomic<query_information_process> cached{nullptr};
  if (auto known = cached.load(std::memory_order_acquire)) return known;
  p::HMODULE ntdll = p::GetModuleHandleW(L"ntdll");
  if (ntdll == nullptr) exceptions::throw_last_error("GetModuleHandleW ({})", "ntdll");
  auto found = reinterpret_cast<query_information_process>(p::GetProcAddress(ntdll, "NtQueryInformationProcess"));
  // Both failures throw before the store, so nothing is cached and the next call looks again.
  if (found == nullptr) exceptions::throw_last_error("GetProcAddress ({})", "NtQueryInformationProcess");
  cached.store(found, std::memory_order_release);
  return found;
}

// Looked up once under a thread-safe one-time initialisation; null when missing.
query_information_process protection_query() {
  // Unlike the cache above, this one also remembers a null result, so a missing function is not
  // looked up again.
  static const query_information_process query = [] {
    p::HMODULE ntdll = p::GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<query_information_process>(p::GetProcAddress(ntdll, "NtQueryInformationProcess"))
                 : nullptr;
  }();
  return query;
}

bool windows_10_or_later() {
  p::RTL_OSVERSIONINFOEXW version{};
  // The structure's size has to be filled in before the call, as it tells the system which layout
  // is passed.
  version.dwOSVersionInfoSize = sizeof(version);
  return p::RtlGetVersion(&version) == 0 && version.dwMajorVersion >= 10;
}

// Items 4, 7 and 9 to 12 of an entry, from a process opened for limited queries.
void read_opened_process(p::HANDLE process, ProcessEntry& entry) {
  wchar_t image[p::MAX_PATH] = {};
  if (p::K32GetProcessImageFileNameW(process, image, p::MAX_PATH) != 0) entry.image_path = image;
  entry.priority_class = p::GetPriorityClass(process);
  // Zeroed first, so that times that could not be read show as 0.
  p::FILETIME creation{}, exit{}, kernel{}, user{};
  p::GetProcessTimes(process, &creation, &exit, &kernel, &user);
  entry.creation_time = creation;
  entry.kernel_time = p::filetime_to_u64(kernel);
  entry.user_time = p::filetime_to_u64(user);
  p::K32GetProcessMemoryInfo(process, &entry.memory_counters, sizeof(entry.memory_counters));
}

ProcessEntry entry_of(const p::PROCESSENTRY32W& snapshot_entry) {
  ProcessEntry entry;
  entry.process_id = snapshot_entry.th32ProcessID;
  entry.parent_process_id = snapshot_entry.th32ParentProcessID;
  entry.exe_name = snapshot_entry.szExeFile;
  entry.thread_count = snapshot_entry.cntThreads;
  entry.base_priority = snapshot_entry.pcPriClassBase;
  // The limited right is granted for more processes than the full query right, so more entries get
  // their details.
  scoped_handle process(p::OpenProcess(p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, entry.process_id));
  if (process) read_opened_process(process.get(), entry);
  // Opens the process again by its id and with the fuller right, so the user can be empty even
  // when the details above were read.
  entry.user = get_process_user(entry.process_id);
  return entry;
}

}  // namespace

std::uint32_t get_parent_process_id(p::HANDLE process) {
  p::PROCESS_BASIC_INFORMATION information{};
  const p::NTSTATUS status =
      parent_query()(process, p::ProcessBasicInformation, &information, sizeof(information), nullptr);
  // Statuses with the top bit set are negative as signed numbers, for example 0xC0000022; zero and
  // positive ones pass.
  if (status < 0) throw exceptions::error(status, "Unable to retrieve basic process information!");
  return static_cast<std::uint32_t>(information.InheritedFromUniqueProcessId);
}

scoped_handle open_process(std::uint32_t process_id) {
  scoped_handle process(p::OpenProcess(p::PROCESS_QUERY_INFORMATION, p::FALSE, process_id));
  if (!process) exceptions::throw_last_error("Unable to get handle for pid: {}!", process_id);
  return process;
}

scoped_handle open_process_token(std::uint32_t process_id) {
  // Needed only until the token is open: the token stays valid after the process handle is closed
  // on return.
  const scoped_handle process = open_process(process_id);
  p::HANDLE token = nullptr;
  if (!p::OpenProcessToken(process.get(), p::TOKEN_QUERY, &token))
    exceptions::throw_last_error("failed to open process token");
  return scoped_handle(token);
}

std::wstring get_process_user(std::uint32_t process_id) {
  try {
    const scoped_handle token = open_process_token(process_id);
    const auto [name, domain] = get_token_user_and_domain(token.get());
    // Domain HOST and name root give \\HOST\root.
    return L"\\\\" + domain + L"\\" + name;
  } catch (const exceptions::error&) {
    return {};
  }
}

std::vector<ProcessEntry> get_process_list(std::wstring_view filter) {
  const p::HANDLE taken = p::CreateToolhelp32Snapshot(p::TH32CS_SNAPPROCESS, 0);
  // This call reports failure with INVALID_HANDLE_VALUE and not null, so it is checked before the
  // handle is wrapped.
  if (taken == p::INVALID_HANDLE_VALUE)
    exceptions::throw_last_error("Unable to take a snapshot of the running processes!");
  const scoped_handle snapshot(taken);
  std::vector<ProcessEntry> processes;
  p::PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof(entry);
  for (p::BOOL more = p::Process32FirstW(snapshot.get(), &entry); more;
       more = p::Process32NextW(snapshot.get(), &entry)) {
    // The whole name has to match, letter case aside; an empty filter keeps every process. Skipped
    // entries are not opened at all.
    if (!filter.empty() && nocase::compare(entry.szExeFile, filter) != 0) continue;
    processes.push_back(entry_of(entry));
  }
  return processes;
}

bool is_current_process_protected() {
  try {
    if (!windows_10_or_later()) return false;
    const auto query = protection_query();
    if (query == nullptr) return false;
    std::uint8_t protection = 0;
    // The answer is a single byte, hence the length of 1; a system that refuses the query counts
    // as not protected.
    if (query(p::GetCurrentProcess(), p::ProcessProtectionInformation, &protection, 1, nullptr) < 0) return false;
    // The type sits in the low three bits: 0x31 & 7 is 1 and counts, 0x02 & 7 is 2 and does not.
    return (protection & 7) == 1;  // protected light
  } catch (...) {
    return false;
  }
}

}  // namespace qel::systools
