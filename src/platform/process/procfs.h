// Private to the platform layer: what /proc tells about a process, shared by the Toolhelp
// snapshot, process handles, process times, memory counters and tokens.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windef.h"

namespace qel::platform::detail {

// The fields of /proc/<pid>/stat the layer reads (see proc(5)); times in clock ticks.
struct proc_stat {
  DWORD pid = 0;
  DWORD parent_pid = 0;
  std::string comm;
  long nice = 0;
  DWORD threads = 0;
  unsigned policy = 0;
  ULONGLONG minor_faults = 0;
  ULONGLONG major_faults = 0;
  ULONGLONG user_ticks = 0;
  ULONGLONG kernel_ticks = 0;
  ULONGLONG start_ticks = 0;
};

// "/proc/<pid>/<name>".
std::string proc_path(DWORD pid, const char* name);

// A whole file; nothing (errno set) when it cannot be read.
std::optional<std::string> read_whole_file(const std::string& path);

// Hands the file's lines (without their '\n') to `wanted` until it returns true; true when it
// did, false when no line was wanted or the file cannot be read. A /proc file is generated as it
// is read, and a small read makes the kernel generate only the lines it covers: a reader that
// stops at the line it wants spares it the rest (most of /proc/self/maps for an address of the
// executable, all processors but the first in /proc/cpuinfo).
bool find_line(const std::string& path, const std::function<bool(std::string_view)>& wanted);

// The whole file /proc/<pid>/<name>; nothing (errno set) when it cannot be read, e.g. because
// the process has gone.
std::optional<std::string> read_proc_file(DWORD pid, const char* name);

// The thread ids listed in a "task" folder of /proc (e.g. "/proc/self/task"), ascending; none
// when the folder cannot be read.
std::vector<DWORD> read_task_ids(const std::string& task_folder);

// /proc/<pid>/stat parsed; nothing with errno set when unreadable or malformed (EINVAL).
std::optional<proc_stat> read_proc_stat(DWORD pid);

// The value of "Key:" in a /proc/<pid>/status text, blanks trimmed; "" when absent.
std::string status_field(std::string_view status, std::string_view key);

// The effective uid of the process (second number of "Uid:"); nothing when unreadable.
std::optional<uid_t> process_uid(DWORD pid);

// The image path (/proc/<pid>/exe); nothing with errno set when it cannot be read (EACCES for
// another user's process, ENOENT for kernel threads).
std::optional<std::string> process_image_path(DWORD pid);

// Clock ticks (since boot) and 100-ns units.
ULONGLONG ticks_to_100ns(ULONGLONG ticks);
// The FILETIME of a moment given in clock ticks since boot.
ULONGLONG boot_ticks_to_filetime(ULONGLONG ticks);

// Windows priority class and its base priority from the nice value and scheduling policy.
DWORD priority_class_of(const proc_stat& stat);
LONG base_priority_of(DWORD priority_class);

}  // namespace qel::platform::detail
