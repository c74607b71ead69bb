/*
 * Reads what /proc says about a process and translates it into Windows terms. Files are fetched
 * whole or line by line with plain system calls, then cut into a proc_stat record or single "Key:"
 * values. The conversions at the end work on those results: clock ticks become 100-ns units or a
 * FILETIME, and the scheduling policy and nice value become a priority class and base priority.
 * The readers that return an optional leave it empty on failure, so callers must test it before
 * use.
 */
#include "platform/process/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/detail/posix.h"
#include "platform/processthreadsapi.h"
#include "platform/sysinfoapi.h"

namespace qel::platform::detail {
std::string proc_path(DWORD pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

namespace {

// The rate is asked for once and kept. The fallback of 100 also keeps a failed sysconf from making
// ticks_to_100ns divide by zero or a negative number.
ULONGLONG clock_ticks_per_second() {
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<ULONGLONG>(ticks) : 100;
}

// Nanoseconds of a clock.
ULONGLONG clock_ns(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000000000ULL + static_cast<ULONGLONG>(ts.tv_nsec);
}

}  // namespace

// Plain system calls: a stream's buffer, locale and sentry cost more than reading the few bytes
// of a /proc file (the session of every incoming RPC call is read this way).
std::optional<std::string> read_whole_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a program that another thread starts
  // meanwhile.
  const int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return std::nullopt;  // errno from the failed open
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t got = retry_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
    // 0 is the end of the file and a negative value a failure. errno is saved first because close
    // may overwrite it, and callers report the reason for the failed read.
    if (got <= 0) {
      const int failure = errno;
      ::close(fd);
      if (got == 0) return content;
      errno = failure;
      return std::nullopt;
    }
    // The size is not asked for in advance, since /proc files commonly report 0. A file of 10,000
    // bytes arrives as 4096, 4096 and 1808 bytes, and a further read of 0 ends the loop.
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

bool find_line(const std::string& path, const std::function<bool(std::string_view)>& wanted) {
  const int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return false;
  // Holds the unfinished line between reads, so a line longer than the buffer is put together
  // before it is handed over.
  std::string pending;
  char buffer[512];
  bool found = false;
  while (!found) {
    const ssize_t got = retry_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (got <= 0) {
      found = !pending.empty() && wanted(pending);  // a last line without '\n'
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    // With "ab\ncd" pending, "ab" is handed over, start becomes 3, and the erase below leaves "cd"
    // for the next read. The view points into pending, so the callback must copy whatever it wants
    // to keep.
    for (std::size_t end = pending.find('\n'); end != std::string::npos && !found; end = pending.find('\n', start)) {
      found = wanted(std::string_view(pending).substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
  }
  ::close(fd);
  return found;
}

std::optional<std::string> read_proc_file(DWORD pid, const char* name) { return read_whole_file(proc_path(pid, name)); }

// The command name is in parentheses and may itself contain blanks and ')', so the fields
// after it are counted from the last ')'.
std::optional<proc_stat> read_proc_stat(DWORD pid) {
  auto text = read_proc_file(pid, "stat");
  if (!text) return std::nullopt;
  // For "7 (a) b) S 1 ..." the first '(' and the last ')' give the name "a) b", and the remaining
  // text begins at the state, field 3.
  const auto open = text->find('(');
  const auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    errno = EINVAL;
    return std::nullopt;
  }
  proc_stat stat;
  stat.pid = pid;
  stat.comm = text->substr(open + 1, close - open - 1);
  std::istringstream fields(text->substr(close + 1));
  std::string skip;
  char state = 0;
  long long ppid = 0, nice = 0, threads = 0;
  unsigned long long minflt = 0, majflt = 0, utime = 0, stime = 0, start = 0;
  unsigned policy = 0;
  // Fields 3..41 of proc(5); those we do not keep are read into `skip`.
  fields >> state >> ppid >> skip >> skip >> skip >> skip >> skip >> minflt >> skip >> majflt >> skip >> utime >>
      stime >> skip >> skip >> skip >> nice >> threads >> skip >> start;
  // The chain above ends with the start time, field 22. Skipping the 18 fields 23 to 40 puts the
  // stream at the policy, field 41; adding or dropping a read above shifts everything after it.
  for (int field = 23; field <= 40 && fields; ++field) fields >> skip;
  fields >> policy;
  // A stream that has failed stays failed, so this one check covers all the reads above, including
  // a text that ends too early.
  if (!fields) {
    errno = EINVAL;
    return std::nullopt;
  }
  stat.parent_pid = static_cast<DWORD>(ppid);
  stat.nice = static_cast<long>(nice);
  stat.threads = static_cast<DWORD>(threads);
  stat.policy = policy;
  stat.minor_faults = minflt;
  stat.major_faults = majflt;
  stat.user_ticks = utime;
  stat.kernel_ticks = stime;
  stat.start_ticks = start;
  return stat;
}

std::string status_field(std::string_view status, std::string_view key) {
  std::size_t pos = 0;
  while (pos < status.size()) {
    // Without a final '\n' find gives npos; the minimum cuts that back to the end of the text, and
    // pos = end + 1 then ends the loop.
    const auto end = std::min(status.find('\n', pos), status.size());
    const std::string_view line = status.substr(pos, end - pos);
    // The key is passed without its colon, and the colon must follow directly, so "Vm" does not
    // match "VmRSS:". The size test comes first to keep line[key.size()] in range.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      std::string_view value = line.substr(key.size() + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return std::string(value);
    }
    pos = end + 1;
  }
  return {};
}

std::optional<uid_t> process_uid(DWORD pid) {
  auto status = read_proc_file(pid, "status");
  if (!status) return std::nullopt;
  unsigned long real = 0, effective = 0;
  // "Uid:\t1000\t0\t0\t0" reads as real 1000 and effective 0, and the result is 0. An absent field
  // gives an empty text, no numbers and therefore no uid.
  if (std::sscanf(status_field(*status, "Uid").c_str(), "%lu %lu", &real, &effective) != 2) return std::nullopt;
  return static_cast<uid_t>(effective);
}

std::optional<std::string> process_image_path(DWORD pid) {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlink(proc_path(pid, "exe").c_str(), buffer.data(), buffer.size());
  if (n < 0) return std::nullopt;
  // readlink writes no terminating zero; its return value is the length, and the resize cuts off
  // the unused rest of the buffer.
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// Multiplying before dividing keeps parts of a second: 250 ticks at 100 per second give 25,000,000
// units, which is 2.5 s.
ULONGLONG ticks_to_100ns(ULONGLONG ticks) { return ticks * 10000000ULL / clock_ticks_per_second(); }

// Start times count from boot including suspended time (CLOCK_BOOTTIME); the boot moment is
// the wall clock minus that clock, which is finer than the whole seconds of "btime".
ULONGLONG boot_ticks_to_filetime(ULONGLONG ticks) {
  // Both clocks are read anew on every call, so the same ticks can give slightly different
  // results, and setting the wall clock moves them. Compare start times in ticks where exactness
  // matters.
  const ULONGLONG boot_ns = clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_BOOTTIME);
  return FILETIME_UNIX_EPOCH + boot_ns / 100 + ticks_to_100ns(ticks);
}

DWORD priority_class_of(const proc_stat& stat) {
  // The policy is looked at first, and the nice value decides for the remaining policies: 15 and
  // above is idle, 1 to 14 below normal, 0 normal, -1 to -10 above normal, and -11 or lower high.
  switch (stat.policy) {
    case SCHED_FIFO:
    case SCHED_RR:
      return REALTIME_PRIORITY_CLASS;
    case SCHED_IDLE:
      return IDLE_PRIORITY_CLASS;
    default:
      break;
  }
  if (stat.nice >= 15) return IDLE_PRIORITY_CLASS;
  if (stat.nice > 0) return BELOW_NORMAL_PRIORITY_CLASS;
  if (stat.nice == 0) return NORMAL_PRIORITY_CLASS;
  if (stat.nice >= -10) return ABOVE_NORMAL_PRIORITY_CLASS;
  return HIGH_PRIORITY_CLASS;
}

LONG base_priority_of(DWORD priority_class) {
  switch (priority_class) {
    case IDLE_PRIORITY_CLASS:
      return 4;
    case BELOW_NORMAL_PRIORITY_CLASS:
      return 6;
    case ABOVE_NORMAL_PRIORITY_CLASS:
      return 10;
    case HIGH_PRIORITY_CLASS:
      return 13;
    case REALTIME_PRIORITY_CLASS:
      return 24;
    // The normal class ends up here together with values that are no known class.
    default:
      return 8;
  }
}

std::vector<DWORD> read_task_ids(const std::string& task_folder) {
  std::vector<DWORD> ids;
  DIR* folder = ::opendir(task_folder.c_str());
  if (folder == nullptr) return ids;
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(entry->d_name, &end, 10);
    // Accepts a name when digits were read and nothing follows them, which leaves out "." and
    // "..".
    if (end != entry->d_name && *end == '\0') ids.push_back(static_cast<DWORD>(id));
  }
  ::closedir(folder);
  // readdir promises no order, so sorting is what makes the result ascending and comparable
  // between calls.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace qel::platform::detail
