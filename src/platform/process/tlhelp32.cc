#include "platform/tlhelp32.h"

#include <dirent.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/detail/handles.h"
#include "platform/detail/posix.h"
#include "platform/process/procfs.h"
#include "platform/errhandlingapi.h"
#include "platform/unicode.h"

namespace qel::platform {
namespace {

class process_snapshot : public detail::kernel_object {
 public:
  explicit process_snapshot(std::vector<PROCESSENTRY32W> entries) : entries_(std::move(entries)) {}

  // The entry at the cursor (first: from the start), advancing it.
  BOOL next(PROCESSENTRY32W* entry, bool first) {
    std::lock_guard guard(lock_);
    if (first) cursor_ = 0;
    if (cursor_ >= entries_.size()) return detail::fail_with(ERROR_NO_MORE_FILES);
    *entry = entries_[cursor_++];
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }

 private:
  std::mutex lock_;
  std::vector<PROCESSENTRY32W> entries_;
  std::size_t cursor_ = 0;
};

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kernel keeps at most 15 bytes of a command name.
constexpr std::size_t kCommLimit = 15;

// The image's file name; a replaced image reads "<path> (deleted)", which is not its name.
std::string image_name(DWORD pid) {
  auto image = detail::process_image_path(pid);
  if (!image) return {};
  static constexpr std::string_view kDeleted = " (deleted)";
  if (image->ends_with(kDeleted)) image->resize(image->size() - kDeleted.size());
  return base_name(*image);
}

std::string first_argument_name(DWORD pid) {
  const auto command_line = detail::read_proc_file(pid, "cmdline");
  return command_line ? base_name(command_line->substr(0, command_line->find('\0'))) : std::string();
}

// The name ps and the kernel show (the file name that was executed, so a launcher link keeps
// its own name); when the kernel cut it short, the full name from the image or the first
// argument that begins with it.
std::string exe_name_of(const detail::proc_stat& stat) {
  if (stat.comm.size() < kCommLimit) return stat.comm;
  for (const std::string& candidate : {image_name(stat.pid), first_argument_name(stat.pid)})
    if (candidate.size() > stat.comm.size() && candidate.starts_with(stat.comm)) return candidate;
  return stat.comm;
}

PROCESSENTRY32W entry_of(const detail::proc_stat& stat) {
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(PROCESSENTRY32W);
  entry.th32ProcessID = stat.pid;
  entry.th32ParentProcessID = stat.parent_pid;
  entry.cntThreads = stat.threads;
  entry.pcPriClassBase = detail::base_priority_of(detail::priority_class_of(stat));
  const std::wstring name = unicode::utf8_to_wide(exe_name_of(stat)).substr(0, MAX_PATH - 1);
  name.copy(entry.szExeFile, name.size());
  return entry;
}

// The numeric entries of /proc in directory order; nothing (errno set) when /proc is unreadable.
std::optional<std::vector<DWORD>> process_ids() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::vector<DWORD> ids;
  while (const dirent* item = ::readdir(proc)) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(item->d_name, &end, 10);
    if (end != item->d_name && *end == '\0') ids.push_back(static_cast<DWORD>(id));
  }
  ::closedir(proc);
  return ids;
}

BOOL step(HANDLE snapshot, PROCESSENTRY32W* entry, bool first) {
  if (entry == nullptr || entry->dwSize != sizeof(PROCESSENTRY32W)) return detail::fail_with(ERROR_INVALID_PARAMETER);
  auto object = detail::lookup_as<process_snapshot>(snapshot);
  if (!object) return FALSE;
  return object->next(entry, first);
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  if (flags != TH32CS_SNAPPROCESS) return detail::fail_with(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  const auto ids = process_ids();
  if (!ids) return detail::fail_errno(), INVALID_HANDLE_VALUE;
  std::vector<PROCESSENTRY32W> entries;
  for (DWORD id : *ids) {
    if (const auto stat = detail::read_proc_stat(id)) entries.push_back(entry_of(*stat));
  }
  SetLastError(ERROR_SUCCESS);
  return detail::insert_handle(std::make_shared<process_snapshot>(std::move(entries)));
}

BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) { return step(snapshot, entry, true); }
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) { return step(snapshot, entry, false); }

}  // namespace qel::platform
