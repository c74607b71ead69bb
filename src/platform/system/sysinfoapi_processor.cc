// The processor and memory-layout facts declared at the end of sysinfoapi.h.
#include "platform/sysinfoapi.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/detail/posix.h"
#include "platform/process/procfs.h"
#include "platform/winternl.h"

namespace qel::platform {
namespace {

constexpr DWORD kAllocationGranularity = 65536;
constexpr ULONG_PTR kMinimumApplicationAddress = 0x10000;
// One granule and one byte below the 47-bit limit: 0x7FFFFFFEFFFF.
constexpr ULONG_PTR kMaximumApplicationAddress = (ULONG_PTR{1} << 47) - kAllocationGranularity - 1;

// Fixed at compile time, unlike the native architecture, which GetNativeSystemInfo takes from the
// shared user data.
USHORT build_architecture() {
#if defined(__x86_64__)
  return PROCESSOR_ARCHITECTURE_AMD64;
#elif defined(__aarch64__)
  return PROCESSOR_ARCHITECTURE_ARM64;
#else
  return PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
}

// The first value of a "name : value" line of the text; 0 when absent.
unsigned cpuinfo_number(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, name.size(), name) != 0) continue;
    const auto colon = line.find(':');
    // Only blanks may stand between the name and the colon; without this test "model" would also
    // match the "model name" line.
    if (colon == std::string::npos || line.find_first_not_of(" \t", name.size()) != colon) continue;
    // stoul skips leading blanks and throws when no number follows or it does not fit, which
    // counts as absent.
    try {
      return static_cast<unsigned>(std::stoul(line.substr(colon + 1)));
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// The first processor's lines of /proc/cpuinfo (up to the blank line that ends them).
std::string first_processor_lines() {
  std::string text;
  detail::find_line("/proc/cpuinfo", [&](std::string_view line) {
    text.append(line).append(1, '\n');
    // True at the blank line stops the scan, so the other processors' lines are not gathered.
    return line.empty();
  });
  return text;
}

// level holds the CPU family; revision packs the model into the high byte and the stepping into
// the low one: model 0x9E with stepping 10 becomes 0x9E0A.
struct processor_identity {
  WORD level = 0;
  WORD revision = 0;
};

// The processor's family, model and stepping cannot change while the process runs, and the
// kernel formats every processor's lines at each read of /proc/cpuinfo: read once.
const processor_identity& identity() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const processor_identity read = [] {
    const std::string text = first_processor_lines();
    const unsigned model = cpuinfo_number(text, "model");
    const unsigned stepping = cpuinfo_number(text, "stepping");
    return processor_identity{static_cast<WORD>(cpuinfo_number(text, "cpu family")),
                              static_cast<WORD>((model << 8) | (stepping & 0xFF))};
  }();
  return read;
}

// A sysfs processor list such as "0-3,8,10-11".
std::set<unsigned> parse_cpu_list(const std::string& text) {
  std::set<unsigned> cpus;
  std::size_t at = 0;
  while (at < text.size()) {
    // The last range has no comma after it; min makes it end with the text, and at = comma + 1
    // then ends the loop.
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string range = text.substr(at, comma - at);
    try {
      const std::size_t dash = range.find('-');
      // Without a dash, npos makes substr take the whole range, so "8" is both first and last.
      const unsigned first = static_cast<unsigned>(std::stoul(range.substr(0, dash)));
      const unsigned last =
          dash == std::string::npos ? first : static_cast<unsigned>(std::stoul(range.substr(dash + 1)));
      // The 4096 cap bounds the loop for a huge upper end. A range that does not parse is skipped
      // and the others still count.
      for (unsigned cpu = first; cpu <= last && cpu < 4096; ++cpu) cpus.insert(cpu);
    } catch (...) {
    }
    at = comma + 1;
  }
  return cpus;
}

std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::set<unsigned> online_cpus() {
  std::set<unsigned> cpus = parse_cpu_list(read_line("/sys/devices/system/cpu/online"));
  // Without a usable sysfs list, processors are numbered from 0 up to the online count, with at
  // least processor 0, so the result is never empty.
  if (cpus.empty()) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    for (long cpu = 0; cpu < std::max(online, 1L); ++cpu) cpus.insert(static_cast<unsigned>(cpu));
  }
  return cpus;
}

DWORD_PTR online_mask() {
  DWORD_PTR mask = 0;
  // The mask has 64 bits; processors from 64 on are left out, since a shift that wide is
  // undefined.
  for (unsigned cpu : online_cpus())
    if (cpu < 64) mask |= DWORD_PTR{1} << cpu;
  return mask;
}

// Online processors grouped by core (their thread siblings).
std::vector<std::set<unsigned>> cores() {
  std::map<std::set<unsigned>, bool> seen;
  std::vector<std::set<unsigned>> result;
  const std::set<unsigned> online = online_cpus();
  for (unsigned cpu : online) {
    std::set<unsigned> siblings = parse_cpu_list(
        read_line("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings_list"));
    std::set<unsigned> core;
    for (unsigned s : siblings)
      if (online.count(s)) core.insert(s);
    // A missing or unreadable sibling list makes the processor a core of its own, which also keeps
    // the sets non-empty for core_record.
    if (core.empty()) core.insert(cpu);
    // Threads of one core yield the same set, so only the first of them adds it to the result.
    if (seen.emplace(core, true).second) result.push_back(core);
  }
  return result;
}

SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX core_record(const std::set<unsigned>& core) {
  SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX record{};
  record.Relationship = RelationProcessorCore;
  record.Size = sizeof(record);
  record.Processor.Flags = core.size() > 1 ? LTP_PC_SMT : 0;
  record.Processor.GroupCount = 1;
  // A group is a block of 64 processors: processor 70 is bit 6 of group 1. Siblings outside the
  // group of the lowest one are not in the mask.
  record.Processor.GroupMask[0].Group = static_cast<WORD>(*core.begin() / 64);
  for (unsigned cpu : core)
    if (cpu / 64 == *core.begin() / 64) record.Processor.GroupMask[0].Mask |= KAFFINITY{1} << (cpu % 64);
  return record;
}

void fill_system_info(SYSTEM_INFO* info, USHORT architecture) {
  *info = SYSTEM_INFO{};
  info->wProcessorArchitecture = architecture;
  info->dwPageSize = static_cast<DWORD>(::sysconf(_SC_PAGESIZE));
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(kMinimumApplicationAddress);
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(kMaximumApplicationAddress);
  info->dwActiveProcessorMask = online_mask();
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  info->dwNumberOfProcessors = online > 0 ? static_cast<DWORD>(online) : 1;
  info->dwProcessorType = architecture == PROCESSOR_ARCHITECTURE_AMD64 ? PROCESSOR_AMD_X8664 : 0;
  info->dwAllocationGranularity = kAllocationGranularity;
  info->wProcessorLevel = identity().level;
  info->wProcessorRevision = identity().revision;
}

}  // namespace

void GetSystemInfo(SYSTEM_INFO* info) {
  if (info != nullptr) fill_system_info(info, build_architecture());
}

void GetNativeSystemInfo(SYSTEM_INFO* info) {
  if (info != nullptr) fill_system_info(info, GetUserSharedData().NativeProcessorArchitecture);
}

BOOL GetLogicalProcessorInformationEx(LOGICAL_PROCESSOR_RELATIONSHIP relation,
                                      SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX* buffer, DWORD* length) {
  if (relation != RelationProcessorCore || length == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  const auto all = cores();
  const DWORD needed = static_cast<DWORD>(all.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX));
  // A size query and a short buffer both end here, with the needed byte count in *length. The
  // count is worked out again at each call, so it can differ from an earlier answer.
  if (buffer == nullptr || *length < needed) {
    *length = needed;
    return detail::fail_with(ERROR_INSUFFICIENT_BUFFER);
  }
  for (std::size_t i = 0; i < all.size(); ++i) buffer[i] = core_record(all[i]);
  *length = needed;
  return TRUE;
}

UINT GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size) { return GetWindowsDirectoryW(buffer, size); }

}  // namespace qel::platform
