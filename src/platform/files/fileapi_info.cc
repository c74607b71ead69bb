// File facts, attributes, deletion, folder creation and path forms of fileapi.h.
#include "platform/fileapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/detail/faults.h"
#include "platform/files/file_facts.h"
#include "platform/files/file_object.h"
#include "platform/files/share_marks.h"
#include "platform/detail/paths.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/sysinfoapi.h"
#include "platform/unicode.h"

namespace qel::platform {
namespace detail {
namespace {

// In 100 ns ticks; 0 or 1 leaves the times as the file system keeps them.
std::atomic<LONGLONG> g_time_grain{0};

// Converts to 100 ns ticks since 1970 and cuts them to the grain. For example, 2 s and 350 ns give
// 20,000,003 ticks, which a grain of 2 ms (20,000 ticks) cuts to 20,000,000.
FILETIME filetime_of(const struct statx_timestamp& t) {
  auto ticks = static_cast<LONGLONG>(t.tv_sec) * 10'000'000 + t.tv_nsec / 100;
  if (const LONGLONG grain = g_time_grain.load(std::memory_order_relaxed); grain > 1) ticks -= ticks % grain;
  return unix_ticks_to_filetime(ticks);
}

// Hidden means a leading dot in the last part of the path: ".git" and "..x" are hidden, while ".",
// ".." and "a.b" are not.
bool is_hidden_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  return name[0] == '.' && name[1] != '\0' && !(name[1] == '.' && name[2] == '\0');
}

DWORD attributes_of(const struct statx& sx, bool target_is_folder, bool hidden) {
  DWORD attributes = 0;
  const mode_t mode = sx.stx_mode;
  // A link to a folder gets both the folder and the reparse point bits. DeleteFileW relies on the
  // pair to tell such a link from a real folder.
  if (S_ISDIR(mode) || target_is_folder) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(mode)) attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  if (!S_ISDIR(mode) && !S_ISREG(mode) && !S_ISLNK(mode)) attributes |= FILE_ATTRIBUTE_DEVICE;
  // All three write bits must be clear: mode 0444 is read-only, 0464 is not. Links are left out,
  // as their own mode bits do not govern access.
  if (!S_ISLNK(mode) && (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  if (hidden) attributes |= FILE_ATTRIBUTE_HIDDEN;
  // FILE_ATTRIBUTE_NORMAL is reported only when no other attribute applies.
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

}  // namespace

// One millisecond is 10,000 ticks. The grain is a single value with no other data tied to it, so
// relaxed ordering is enough.
void set_file_time_grain(DWORD milliseconds) {
  g_time_grain.store(static_cast<LONGLONG>(milliseconds) * 10'000, std::memory_order_relaxed);
}

// Expects a single bit. A combination of attributes matches no case and gives false, which is why
// callers walk a flags word bit by bit.
bool is_file_attribute(DWORD bit) {
  switch (bit) {
    case FILE_ATTRIBUTE_READONLY:
    case FILE_ATTRIBUTE_HIDDEN:
    case FILE_ATTRIBUTE_SYSTEM:
    case FILE_ATTRIBUTE_ARCHIVE:
    case FILE_ATTRIBUTE_NORMAL:
    case FILE_ATTRIBUTE_TEMPORARY:
    case FILE_ATTRIBUTE_OFFLINE:
    case FILE_ATTRIBUTE_NOT_CONTENT_INDEXED: return true;
    default: return false;
  }
}

// With empty_path, an empty path makes dir_fd itself the object, as GetFileInformationByHandle
// needs. There is then no name to judge as hidden, and a link's target is not looked up. On
// failure facts stays unchanged and errno is left for the caller.
bool facts_at(int dir_fd, const char* path, file_facts& facts, bool empty_path) {
  struct statx sx {};
  const int flags = AT_SYMLINK_NOFOLLOW | (empty_path ? AT_EMPTY_PATH : 0);
  if (::statx(dir_fd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  bool target_is_folder = false;
  if (S_ISLNK(sx.stx_mode) && !empty_path) {
    struct stat target {};
    // Flags of 0 make this call follow the link, unlike the statx above. A dangling link simply
    // counts as not leading to a folder.
    target_is_folder = ::fstatat(dir_fd, path, &target, 0) == 0 && S_ISDIR(target.st_mode);
  }
  facts.attributes = attributes_of(sx, target_is_folder, !empty_path && is_hidden_name(path));
  // The birth time where the file system keeps one, else the change time: never 0.
  facts.creation = filetime_of((sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec != 0 ? sx.stx_btime : sx.stx_ctime);
  facts.last_access = filetime_of(sx.stx_atime);
  facts.last_write = filetime_of(sx.stx_mtime);
  // Linux gives links and folders a size of their own, which is not file data, so 0 is reported
  // for them.
  facts.size = S_ISLNK(sx.stx_mode) || S_ISDIR(sx.stx_mode) ? 0 : sx.stx_size;
  facts.reparse_tag = S_ISLNK(sx.stx_mode) ? IO_REPARSE_TAG_SYMLINK_VALUE : 0;
  // Major and minor numbers keep separate halves: device 8:1 becomes 0x800000001.
  facts.volume = (static_cast<ULONGLONG>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  facts.index = sx.stx_ino;
  facts.links = sx.stx_nlink;
  return true;
}

}  // namespace detail

namespace {

// Shared start of the calls that take a path. It sets the last error itself, so callers only
// return their failure value, and it hands back native for those that go on to change the file.
bool facts_of_path(LPCWSTR path, const char* function, detail::file_facts& facts, std::string& native) {
  if (path == nullptr || *path == L'\0') return detail::fail_with(ERROR_INVALID_PARAMETER);
  native = detail::native_path(path);
  if (auto error = detail::injected_failure(function, native)) return detail::fail_with(*error);
  if (detail::facts_at(AT_FDCWD, native.c_str(), facts)) return TRUE;
  // Saved at once, because the stat of the parent may overwrite errno.
  const int err = errno;
  struct stat parent {};
  const bool parent_missing = ::stat(detail::parent_of(native).c_str(), &parent) != 0;
  return detail::fail_errno(err, parent_missing ? detail::missing_kind::path : detail::missing_kind::file);
}

// "." and ".." of a '/'-separated absolute path, resolved by text.
std::string normalized(const std::string& absolute) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // The bound includes size() so that an empty path or the empty part after a trailing slash is
  // still handled; start then moves past the end and the loop stops.
  while (start <= absolute.size()) {
    std::size_t end = absolute.find('/', start);
    if (end == std::string::npos) end = absolute.size();
    const std::string name = absolute.substr(start, end - start);
    if (name == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../a" becomes "/a".
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    start = end + 1;
  }
  std::string result;
  for (const auto& name : names) result += "/" + name;
  // A trailing slash is kept: "/a/./b/../c/" becomes "/a/c/". "/.." leaves no names and becomes
  // "/".
  if (result.empty() || (absolute.size() > 1 && absolute.back() == '/')) result += "/";
  return result;
}

}  // namespace

DWORD GetFileAttributesW(LPCWSTR path) {
  detail::file_facts facts;
  std::string native;
  if (!facts_of_path(path, "GetFileAttributesW", facts, native)) return INVALID_FILE_ATTRIBUTES;
  return facts.attributes;
}

BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID information) {
  if (level != GetFileExInfoStandard || information == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  detail::file_facts facts;
  std::string native;
  if (!facts_of_path(path, "GetFileAttributesExW", facts, native)) return FALSE;
  auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(information);
  data->dwFileAttributes = facts.attributes;
  data->ftCreationTime = facts.creation;
  data->ftLastAccessTime = facts.last_access;
  data->ftLastWriteTime = facts.last_write;
  data->nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(facts.size);
  return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
  // Shifting the top bit out of the unsigned value gives 0, which ends the loop. Every bit is
  // checked before the file is touched.
  for (DWORD bit = 1; bit != 0; bit <<= 1)
    if ((attributes & bit) && !detail::is_file_attribute(bit)) return detail::fail_with(ERROR_INVALID_PARAMETER);
  // Only the read-only attribute has an effect; the other known ones are accepted and not stored.
  const bool read_only = attributes & FILE_ATTRIBUTE_READONLY;
  detail::file_facts facts;
  std::string native;
  if (!facts_of_path(path, "SetFileAttributesW", facts, native)) return FALSE;
  // A link has no attributes of its own on Linux; chmod would change its target instead.
  if (facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) return TRUE;
  struct stat st {};
  if (::stat(native.c_str(), &st) != 0) return detail::fail_errno();
  // Setting read-only clears all write bits, so 0664 becomes 0444. Clearing it gives write back to
  // the owner alone, so 0444 becomes 0644.
  const mode_t mode = read_only ? (st.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (st.st_mode | S_IWUSR);
  // The mask removes the file type bits that st_mode also carries and keeps the permission and
  // set-id bits.
  if (::chmod(native.c_str(), mode & 07777) != 0) return detail::fail_errno();
  return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information) {
  auto object = detail::lookup_as<detail::file_object>(file);
  if (!object) return FALSE;
  if (information == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  detail::file_facts facts;
  if (!detail::facts_at(object->fd(), "", facts, true)) return detail::fail_errno();
  *information = {};
  information->dwFileAttributes = facts.attributes;
  information->ftCreationTime = facts.creation;
  information->ftLastAccessTime = facts.last_access;
  information->ftLastWriteTime = facts.last_write;
  // Folds the 64-bit volume into 32 bits by combining its halves: 0x800000001 gives 8 ^ 1 = 9.
  // Different devices can therefore share a serial number.
  information->dwVolumeSerialNumber = static_cast<DWORD>(facts.volume ^ (facts.volume >> 32));
  information->nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
  information->nFileSizeLow = static_cast<DWORD>(facts.size);
  information->nNumberOfLinks = facts.links;
  information->nFileIndexHigh = static_cast<DWORD>(facts.index >> 32);
  information->nFileIndexLow = static_cast<DWORD>(facts.index);
  return TRUE;
}

namespace {

struct timespec timespec_of(const FILETIME* time) {
  // UTIME_OMIT makes futimens leave that time as it is, so a null argument means no change.
  if (time == nullptr) return {0, UTIME_OMIT};
  const LONGLONG ticks = filetime_to_unix_ticks(*time);
  LONGLONG seconds = ticks / 10'000'000;
  LONGLONG rest = ticks % 10'000'000;
  // Division rounds toward zero, but the nanoseconds must not be negative. For a time one tick
  // before 1970, 0 s and -1 tick become -1 s and 9,999,999 ticks, or 999,999,900 ns.
  if (rest < 0) {
    rest += 10'000'000;
    --seconds;
  }
  return {static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
}

}  // namespace

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* last_access, const FILETIME* last_write) {
  auto object = detail::lookup_as<detail::file_object>(file);
  if (!object) return FALSE;
  // futimens sets only the access and write times. A request with a creation time is refused
  // whole, before either of them changes.
  if (creation != nullptr) return detail::fail_with(ERROR_NOT_SUPPORTED);
  if (!(object->access() & (FILE_WRITE_ATTRIBUTES | GENERIC_WRITE | GENERIC_ALL)))
    return detail::fail_with(ERROR_ACCESS_DENIED);
  if (auto error = detail::injected_failure_on("SetFileTime", *object)) return detail::fail_with(*error);
  // futimens takes the access time first and the write time second.
  const struct timespec times[2] = {timespec_of(last_access), timespec_of(last_write)};
  if (::futimens(object->fd(), times) != 0) return detail::fail_errno();
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR path) {
  detail::file_facts facts;
  std::string native;
  if (!facts_of_path(path, "DeleteFileW", facts, native)) return FALSE;
  // Windows refuses folders and read-only files; Linux would unlink the second.
  if (facts.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) {
    // A link to a folder also carries the folder bit, but unlink removes the link and not the
    // folder, so links pass.
    if (!(facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return detail::fail_with(ERROR_ACCESS_DENIED);
  }
  // An open without delete sharing keeps the file, as on Windows.
  if (detail::others_deny_delete(native.c_str())) return detail::fail_with(ERROR_SHARING_VIOLATION);
  if (::unlink(native.c_str()) != 0) return detail::fail_errno();
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES*) {
  if (path == nullptr || *path == L'\0') return detail::fail_with(ERROR_PATH_NOT_FOUND);
  const std::string native = detail::native_path(path);
  if (auto error = detail::injected_failure("CreateDirectoryW", native)) return detail::fail_with(*error);
  if (::mkdir(native.c_str(), 0777) == 0) return TRUE;
  // mkdir creates only the last folder of the path, so ENOENT here means that a parent is missing.
  return detail::fail_errno(errno, detail::missing_kind::path);
}

DWORD GetFullPathNameW(LPCWSTR path, DWORD size, LPWSTR buffer, LPWSTR* file_part) {
  if (path == nullptr || *path == L'\0') return detail::fail_with(ERROR_INVALID_NAME), 0;
  std::string native = detail::native_path(path);
  if (native.front() != '/') {
    // With a null buffer getcwd allocates the result itself, so it must be freed once copied.
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return detail::fail_errno(), 0;
    native = std::string(cwd) + "/" + native;
    std::free(cwd);
  }
  const std::wstring full = unicode::path_to_wide(normalized(native));
  const DWORD result = detail::copy_out(full, buffer, size);
  // A result below size means that the path fitted. Otherwise file_part is left as it was, since
  // buffer holds no full path to point into.
  if (file_part != nullptr && result < size) {
    // A slash is always found, as normalized starts its result with one. When the path ends in it
    // there is no file part, and the pointer becomes null.
    const auto slash = full.find_last_of(L'/');
    *file_part = slash + 1 < full.size() ? buffer + slash + 1 : nullptr;
  }
  return result;
}

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
  const char* tmpdir = std::getenv("TMPDIR");
  // TMPDIR counts only when it is an absolute path; unset, empty or relative values fall back to
  // "/tmp". The folder is not checked for existence.
  std::string folder = tmpdir != nullptr && *tmpdir == '/' ? tmpdir : "/tmp";
  // The result ends in a slash so that callers can append a file name directly, as on Windows.
  if (folder.back() != '/') folder += '/';
  return detail::copy_out(unicode::path_to_wide(folder), buffer, size);
}

}  // namespace qel::platform
