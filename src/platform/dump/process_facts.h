// Private to the dump library: what /proc tells about the process being dumped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/windef.h"

namespace qel::platform::dump {

// One line of /proc/<pid>/maps.
struct mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool readable = false;
  bool writable = false;
  bool executable = false;
  bool is_private = false;
  std::uint64_t offset = 0;
  std::uint64_t inode = 0;
  std::string path;  // "" for anonymous memory, "[stack]" and the like for the kernel's own

  std::uint64_t size() const { return end - start; }
  bool contains(std::uint64_t address) const { return address >= start && address < end; }
};

struct address_range {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
};

// The mappings in address order; nothing when the file cannot be read.
std::optional<std::vector<mapping>> read_mappings(DWORD pid);
const mapping* mapping_at(const std::vector<mapping>& mappings, std::uint64_t address);

// The thread ids of /proc/<pid>/task, ascending.
std::vector<DWORD> read_thread_ids(DWORD pid);

// The stack and instruction pointers of a thread blocked in a system call, from
// /proc/<pid>/task/<tid>/syscall; false for a running thread or an unreadable file.
bool read_blocked_registers(DWORD pid, DWORD tid, CONTEXT& context);

// Reads what it can of [address, address + size) into `buffer`; the number of bytes read from
// the start (short at the first unreadable page).
std::size_t read_memory(DWORD pid, std::uint64_t address, void* buffer, std::size_t size);

// The runs of pages of the range that the process has (present or swapped out).
std::vector<address_range> present_pages(DWORD pid, const mapping& m);

// Times of a process or thread in 100-ns units, from its stat line.
struct task_times {
  std::uint64_t creation_filetime = 0;
  std::uint64_t kernel_100ns = 0;
  std::uint64_t user_100ns = 0;
};
std::optional<task_times> read_task_times(DWORD pid, std::optional<DWORD> tid);

// The open file descriptors and what they name (readlink of /proc/<pid>/fd/<n>).
struct open_descriptor {
  std::uint64_t number = 0;
  std::string target;
};
std::vector<open_descriptor> read_descriptors(DWORD pid);

}  // namespace qel::platform::dump
