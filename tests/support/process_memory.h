// Memory of a process as the kernel counts it (/proc/<pid>/status), for tests that bound what a
// reader or a server holds: the resident set, its peak since the last reset, and the reset; as
// its allocator counts it: the heap memory allocated and not freed; and its processor time.
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define QEL_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef QEL_TEST_ADDRESS_SANITIZER
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qel::test {

// A field of /proc/<pid>/status given in kB ("VmRSS", "VmHWM"), in KiB; -1 when it cannot be
// read. `pid` 0 is this process.
inline std::int64_t process_status_kib(const std::string& field, int pid = 0) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(field + ":")) continue;
    try {
      return std::stoll(line.substr(field.size() + 1));
    } catch (const std::exception&) {
      return -1;
    }
  }
  return -1;
}

// The processor time (user and system) of process `pid` so far, in seconds, from /proc.
inline double process_cpu_seconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(text.substr(name_end + 2));  // after the command's name
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::stod(field);
    if (index == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Starts a new peak resident set (VmHWM) for this process; false when the kernel refuses.
inline bool reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// The heap memory this process has allocated and not freed, as its allocator counts it (what
// it has freed, kept for reuse or held in a sanitizer's quarantine, is not counted).
inline std::int64_t live_heap_bytes() {
#ifdef QEL_TEST_ADDRESS_SANITIZER
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#endif
}

}  // namespace qel::test
