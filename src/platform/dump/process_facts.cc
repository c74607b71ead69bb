/*
 * Gathers facts about a process for a dump, from the text files under /proc and, for memory,
 * through process_vm_readv. No state is kept between calls, so on a running process two calls may
 * describe different moments. Failure is reported by the return value: an empty optional, false,
 * an empty list or fewer bytes than asked for. read_mappings comes first in practice, since
 * present_pages works on one of its results.
 */
#include "platform/dump/process_facts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>

#include "platform/detail/posix.h"
#include "platform/process/procfs.h"

namespace qel::platform::dump {
namespace {

std::string proc_path(DWORD pid, const std::string& rest) { return "/proc/" + std::to_string(pid) + "/" + rest; }

std::optional<mapping> parse_mapping(const std::string& line) {
  mapping m;
  // Room for the four permission letters read by %4s and the terminator.
  char perms[5] = {};
  unsigned long long start = 0, end = 0, offset = 0, inode = 0;
  unsigned major = 0, minor = 0;
  int consumed = 0;
  // Seven values are needed; %n is not counted in the result. The space before it skips the
  // padding, so `consumed` is where the path begins.
  if (std::sscanf(line.c_str(), "%llx-%llx %4s %llx %x:%x %llu %n", &start, &end, perms, &offset, &major, &minor,
                  &inode, &consumed) < 7)
    return std::nullopt;
  m.start = start;
  m.end = end;
  m.readable = perms[0] == 'r';
  m.writable = perms[1] == 'w';
  m.executable = perms[2] == 'x';
  m.is_private = perms[3] == 'p';
  m.offset = offset;
  m.inode = inode;
  // Taking the rest of the line keeps paths with spaces whole. An anonymous mapping has nothing
  // left here and gets an empty path.
  if (consumed > 0 && static_cast<std::size_t>(consumed) < line.size()) m.path = line.substr(consumed);
  return m;
}

std::vector<std::string> fields_after_name(const std::string& stat) {
  std::vector<std::string> fields;
  // The name stands in parentheses and may itself contain spaces and parentheses, so only the last
  // ')' is sure to end it. "42 (a) b) S 1" gives the fields "S" and "1".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;  // fields[0] is field 3 of proc(5)
}

}  // namespace

// Keeps the kernel's order of ascending addresses, which searches through the result depend on.
// Lines that do not parse are skipped.
std::optional<std::vector<mapping>> read_mappings(DWORD pid) {
  auto text = detail::read_proc_file(pid, "maps");
  if (!text) return std::nullopt;
  std::vector<mapping> mappings;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);)
    if (auto m = parse_mapping(line)) mappings.push_back(std::move(*m));
  return mappings;
}

// The pointer leads into the caller's vector and is valid only as long as that is neither changed
// nor destroyed.
const mapping* mapping_at(const std::vector<mapping>& mappings, std::uint64_t address) {
  for (const mapping& m : mappings)
    if (m.contains(address)) return &m;
  return nullptr;
}

std::vector<DWORD> read_thread_ids(DWORD pid) { return detail::read_task_ids(proc_path(pid, "task")); }

// Takes the stack pointer and instruction pointer of a thread waiting in the kernel. When it
// returns false, the context is left as it was.
bool read_blocked_registers(DWORD pid, DWORD tid, CONTEXT& context) {
  auto text = detail::read_whole_file(proc_path(pid, "task/" + std::to_string(tid) + "/syscall"));
  if (!text) return false;
  // "nr arg1 .. arg6 sp pc" for a blocked thread, "running" or "-1 sp pc" otherwise.
  std::istringstream in(*text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  if (words.size() < 3 || words[0] == "running") return false;
  // Counted from the end, because the two values come last both in the nine-word and in the
  // three-word form. Base 0 accepts the 0x prefix.
  const std::uint64_t sp = std::strtoull(words[words.size() - 2].c_str(), nullptr, 0);
  const std::uint64_t pc = std::strtoull(words[words.size() - 1].c_str(), nullptr, 0);
  if (sp == 0) return false;
  // Tells readers that only the control registers are filled in; the general ones are not known.
  context.ContextFlags = CONTEXT_CONTROL;
  context.Rsp = sp;
  context.Rip = pc;
  return true;
}

// Returns how many bytes could be read without a gap from `address` on; what lies behind the first
// unreadable page is not tried.
std::size_t read_memory(DWORD pid, std::uint64_t address, void* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    iovec local{static_cast<char*>(buffer) + done, size - done};
    iovec remote{reinterpret_cast<void*>(address + done), size - done};
    const ssize_t n = ::process_vm_readv(static_cast<pid_t>(pid), &local, 1, &remote, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A partial page at the start: retry page by page up to the first unreadable one.
      if (size - done > 4096) {
        // The bytes up to the next page boundary: at 0x1100 that is 0xF00. Being at most 4096, the
        // inner call cannot recurse again.
        const std::size_t page = 4096 - ((address + done) % 4096);
        const std::size_t got = read_memory(pid, address + done, static_cast<char*>(buffer) + done, page);
        done += got;
        // The page was readable, so the whole rest is tried again; otherwise this is the end of
        // the readable part.
        if (got == page) continue;
      }
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Lists the parts of a mapping that are in memory or in swap, as runs of adjacent pages. Leaving
// out the others keeps large, sparsely used mappings small in the dump.
std::vector<address_range> present_pages(DWORD pid, const mapping& m) {
  constexpr std::uint64_t kPage = 4096;
  std::vector<address_range> runs;
  const int fd = ::open(proc_path(pid, "pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    runs.push_back({m.start, m.size()});  // no page map: the whole mapping
    return runs;
  }
  std::vector<std::uint64_t> entries(4096);
  for (std::uint64_t page = m.start; page < m.end;) {
    const std::size_t count = std::min<std::uint64_t>(entries.size(), (m.end - page) / kPage);
    // The page map has one 8-byte entry per virtual page, so address 0x7000, page 7, is at offset
    // 56. One read covers up to 4096 pages, or 16 MiB.
    const ssize_t n = ::pread(fd, entries.data(), count * 8, static_cast<off_t>(page / kPage * 8));
    // The runs found so far are still returned.
    if (n <= 0) break;
    // `page` advances by the entries actually received, so after a short read the outer loop goes
    // on at the right place.
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) / 8; ++i, page += kPage) {
      const bool present = (entries[i] >> 63) & 1;
      const bool swapped = (entries[i] >> 62) & 1;
      if (!present && !swapped) continue;
      // Joins a page to the run it directly follows: 0x1000, 0x2000 and 0x5000 give a run of
      // 0x2000 bytes and one of 0x1000.
      if (!runs.empty() && runs.back().start + runs.back().size == page)
        runs.back().size += kPage;
      else
        runs.push_back({page, kPage});
    }
  }
  ::close(fd);
  return runs;
}

// Reads the times of one thread, or of the whole process when no tid is given; both stat files
// have the same layout.
std::optional<task_times> read_task_times(DWORD pid, std::optional<DWORD> tid) {
  const std::string name = tid ? "task/" + std::to_string(*tid) + "/stat" : std::string("stat");
  auto text = detail::read_whole_file(proc_path(pid, name));
  if (!text) return std::nullopt;
  const std::vector<std::string> fields = fields_after_name(*text);
  // The highest index used below is 19. Index i is field i + 3 of the file: 11 and 12 are user and
  // kernel time, 19 the start time, all in clock ticks, the last counted from boot.
  if (fields.size() < 20) return std::nullopt;
  task_times times;
  times.user_100ns = detail::ticks_to_100ns(std::strtoull(fields[11].c_str(), nullptr, 10));
  times.kernel_100ns = detail::ticks_to_100ns(std::strtoull(fields[12].c_str(), nullptr, 10));
  times.creation_filetime = detail::boot_ticks_to_filetime(std::strtoull(fields[19].c_str(), nullptr, 10));
  return times;
}

std::vector<open_descriptor> read_descriptors(DWORD pid) {
  std::vector<open_descriptor> descriptors;
  const std::string folder = proc_path(pid, "fd");
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return descriptors;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const unsigned long number = std::strtoul(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers.
    if (end == entry->d_name || *end != '\0') continue;
    char target[4096];
    // readlink adds no terminator, so the length comes from its result. If it fails, for instance
    // because the descriptor was closed meanwhile, the entry stays with an empty target.
    const ssize_t n = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof(target));
    descriptors.push_back({number, n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string()});
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes the list ascend by descriptor number.
  std::sort(descriptors.begin(), descriptors.end(),
            [](const open_descriptor& a, const open_descriptor& b) { return a.number < b.number; });
  return descriptors;
}

}  // namespace qel::platform::dump
