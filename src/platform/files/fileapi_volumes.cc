// Volumes of fileapi.h and the mapped file names of psapi.h, both from the process's mounts.
#include "platform/fileapi.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/detail/faults.h"
#include "platform/detail/handles.h"
#include "platform/files/mounts.h"
#include "platform/detail/paths.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/process/procfs.h"
#include "platform/processthreadsapi.h"
#include "platform/psapi.h"
#include "platform/unicode.h"

namespace qel::platform {
namespace detail {
namespace {

// mountinfo escapes blanks, tabs, newlines and '\' as three octal digits.
std::string unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The next field of a mountinfo line (fields are separated by blanks).
std::string_view next_field(std::string_view& line) {
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return line = {};
  line.remove_prefix(start);
  const auto end = std::min(line.find_first_of(" \t"), line.size());
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

bool parse_number(std::string_view text, unsigned& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// "<id> <parent> <major>:<minor> <root> <mount point> ...": the entry, or false for another line.
bool parse_mount_line(std::string_view line, mount_entry& m) {
  unsigned id = 0, parent = 0, major = 0, minor = 0;
  const std::string_view id_field = next_field(line), parent_field = next_field(line), device = next_field(line);
  const std::string_view root = next_field(line), point = next_field(line);
  const auto colon = device.find(':');
  if (point.empty() || root.empty() || colon == std::string_view::npos || !parse_number(id_field, id) ||
      !parse_number(parent_field, parent) || !parse_number(device.substr(0, colon), major) ||
      !parse_number(device.substr(colon + 1), minor))
    return false;
  m = make_mount_entry(id, major, minor, unescape(std::string(point)));
  return true;
}

std::vector<mount_entry> parse_mountinfo() {
  std::vector<mount_entry> mounts;
  const std::optional<std::string> text = read_whole_file("/proc/self/mountinfo");
  if (!text) return mounts;
  for (std::string_view rest = *text; !rest.empty();) {
    const auto end = std::min(rest.find('\n'), rest.size());
    if (mount_entry m; parse_mount_line(rest.substr(0, end), m)) mounts.push_back(std::move(m));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return mounts;
}

// The mount table, read again only after it changed: one path conversion asks for it a dozen
// times (the mapped file's volume, then each volume's device until one matches). Mounts can
// change while we run, and the kernel says when: a descriptor of mountinfo polls with POLLPRI
// once a mount or unmount happened in its namespace since it was opened or since the last poll
// that reported one. So one poll, without reading the file, tells whether the table held is
// still the one the kernel would list; a change seen by the poll is read before the answer.
// The descriptor is the process's own: a forked child shares the open file, and its polls would
// take the parent's reports, so a child opens its own. (A process that moves to another mount
// namespace would keep the old one's table; nothing here does.)
class mount_table {
 public:
  mount_list current() {
    std::lock_guard lock(mutex_);
    if (owner_ != ::getpid()) watch();
    if (watch_ < 0) return read();  // no way to see changes: read every time
    if (changed()) mounts_ = read();
    return mounts_;
  }

 private:
  static mount_list read() { return std::make_shared<const std::vector<mount_entry>>(parse_mountinfo()); }

  // The descriptor is opened before the table is read, so a change in between is reported.
  void watch() {
    if (watch_ >= 0) ::close(watch_);
    owner_ = ::getpid();
    watch_ = retry_eintr([] { return ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC); });
    mounts_ = read();
  }

  bool changed() const {
    pollfd watched{watch_, POLLPRI, 0};
    const int ready = retry_eintr([&] { return ::poll(&watched, 1, 0); });
    return ready != 0;  // an error too: read the table again rather than trust it
  }

  std::mutex mutex_;  // guards every member
  pid_t owner_ = 0;
  int watch_ = -1;
  mount_list mounts_;  // never changed once made: a new table replaces it
};

}  // namespace

mount_list read_mounts() {
  static mount_table* const table = new mount_table;  // never destroyed: static destructors may ask
  return table->current();
}

namespace {
// `digits` lower-case hexadecimal digits of the value, zeros in front.
void append_hex(std::wstring& text, unsigned value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) text += L"0123456789abcdef"[(value >> shift) & 0xF];
}
}  // namespace

mount_entry make_mount_entry(unsigned id, unsigned major, unsigned minor, std::string mount_point) {
  mount_entry m{
      id, major, minor, std::move(mount_point), L"\\\\?\\Volume{", L"\\Device\\QelVolume" + std::to_wstring(id)};
  append_hex(m.volume, id, 8);
  m.volume += L'-';
  append_hex(m.volume, major & 0xFFFF, 4);
  m.volume += L'-';
  append_hex(m.volume, minor & 0xFFFF, 4);
  m.volume += L"-0000-000000000000}\\";
  return m;
}

const mount_entry* mount_of(const std::vector<mount_entry>& mounts, const std::string& path) {
  const mount_entry* best = nullptr;
  for (const auto& m : mounts) {
    const std::string& point = m.mount_point;
    const bool contains = point == "/" || (path.compare(0, point.size(), point) == 0 &&
                                           (path.size() == point.size() || path[point.size()] == '/'));
    // The last of equal mount points is the one on top.
    if (contains && (best == nullptr || point.size() >= best->mount_point.size())) best = &m;
  }
  return best;
}

}  // namespace detail

namespace {

class volume_search : public detail::kernel_object {
 public:
  detail::mount_list mounts;
  std::size_t next = 0;
};

BOOL copy_volume(const volume_search& search, std::size_t index, LPWSTR name, DWORD size) {
  const std::wstring& text = (*search.mounts)[index].volume;
  if (detail::copy_out(text, name, size) > text.size()) return detail::fail_with(ERROR_MORE_DATA);
  return TRUE;
}

const detail::mount_entry* find_volume(const std::vector<detail::mount_entry>& mounts, std::wstring_view name) {
  for (const auto& m : mounts) {
    const std::wstring_view full = m.volume;
    if (name == full || name == full.substr(0, full.size() - 1)) return &m;
  }
  return nullptr;
}

// A list of one text ended by two NULs; the count needed including both.
DWORD copy_multi(const std::wstring& text, LPWSTR buffer, DWORD size) {
  const auto needed = static_cast<DWORD>(text.size() + 2);
  if (buffer == nullptr || size < needed) return needed;
  text.copy(buffer, text.size());
  buffer[text.size()] = L'\0';
  buffer[text.size() + 1] = L'\0';
  return needed;
}

}  // namespace

HANDLE FindFirstVolumeW(LPWSTR volume_name, DWORD size) {
  if (auto error = detail::injected_failure("FindFirstVolumeW")) return detail::fail_with(*error), INVALID_HANDLE_VALUE;
  auto search = std::make_shared<volume_search>();
  search->mounts = detail::read_mounts();
  if (search->mounts->empty()) return detail::fail_with(ERROR_NO_MORE_FILES), INVALID_HANDLE_VALUE;
  if (!copy_volume(*search, 0, volume_name, size)) return INVALID_HANDLE_VALUE;
  search->next = 1;
  return detail::insert_handle(search);
}

BOOL FindNextVolumeW(HANDLE search, LPWSTR volume_name, DWORD size) {
  auto object = detail::lookup_as<volume_search>(search);
  if (!object) return FALSE;
  if (object->next >= object->mounts->size()) return detail::fail_with(ERROR_NO_MORE_FILES);
  if (!copy_volume(*object, object->next, volume_name, size)) return FALSE;
  ++object->next;
  return TRUE;
}

BOOL FindVolumeClose(HANDLE search) {
  if (!detail::lookup_as<volume_search>(search)) return FALSE;
  detail::remove_handle(search);
  return TRUE;
}

DWORD QueryDosDeviceW(LPCWSTR device_name, LPWSTR target_path, DWORD max) {
  if (device_name == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER), 0;
  const detail::mount_list mounts = detail::read_mounts();
  const detail::mount_entry* m = find_volume(*mounts, L"\\\\?\\" + std::wstring(device_name));
  if (m == nullptr) return detail::fail_with(ERROR_FILE_NOT_FOUND), 0;
  const DWORD needed = copy_multi(m->device, target_path, max);
  if (target_path == nullptr || max < needed) return detail::fail_with(ERROR_INSUFFICIENT_BUFFER), 0;
  return needed;
}

BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volume_name, LPWSTR names, DWORD length, LPDWORD return_length) {
  if (volume_name == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  const detail::mount_list mounts = detail::read_mounts();
  const detail::mount_entry* m = find_volume(*mounts, volume_name);
  if (m == nullptr) return detail::fail_with(ERROR_FILE_NOT_FOUND);
  std::wstring path = unicode::utf8_to_wide(m->mount_point);
  if (path.back() != L'/') path += L'/';
  const DWORD needed = copy_multi(path, names, length);
  if (return_length) *return_length = needed;
  if (names == nullptr || length < needed) return detail::fail_with(ERROR_MORE_DATA);
  return TRUE;
}

namespace {

// The file of the /proc/self/maps line whose range holds the address. The lines are in the order
// of the addresses, so the first that ends above the address decides.
bool mapped_file(std::uintptr_t address, std::string& path) {
  bool mapped = false;
  detail::find_line("/proc/self/maps", [&](std::string_view line) {
    unsigned long long start = 0, end = 0;
    if (std::sscanf(std::string(line).c_str(), "%llx-%llx", &start, &end) != 2 || address >= end) return false;
    const auto slash = line.find('/');
    if (address < start || slash == std::string_view::npos) return true;
    path = line.substr(slash);
    if (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0) path.resize(path.size() - 10);
    mapped = true;
    return true;
  });
  return mapped;
}

}  // namespace

DWORD K32GetMappedFileNameW(HANDLE process, LPVOID address, LPWSTR file_name, DWORD size) {
  if (process != GetCurrentProcess()) return detail::fail_with(ERROR_ACCESS_DENIED), 0;
  std::string path;
  if (!mapped_file(reinterpret_cast<std::uintptr_t>(address), path)) return detail::fail_with(ERROR_INVALID_ADDRESS), 0;
  const detail::mount_list mounts = detail::read_mounts();
  const detail::mount_entry* m = detail::mount_of(*mounts, path);
  if (m == nullptr) return detail::fail_with(ERROR_INVALID_ADDRESS), 0;
  const std::string below = m->mount_point == "/" ? path.substr(1) : path.substr(m->mount_point.size() + 1);
  const std::wstring text = m->device + L"\\" + unicode::utf8_to_wide(below);
  if (file_name == nullptr || size == 0) return detail::fail_with(ERROR_INSUFFICIENT_BUFFER), 0;
  const auto stored = static_cast<DWORD>(std::min<std::size_t>(text.size(), size - 1));
  text.copy(file_name, stored);
  file_name[stored] = L'\0';
  if (stored < text.size()) return detail::fail_with(ERROR_INSUFFICIENT_BUFFER), stored;
  SetLastError(ERROR_SUCCESS);
  return stored;
}

}  // namespace qel::platform
