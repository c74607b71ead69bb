#include "settings/storage/ini/locked_ini_file.h"

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/winerror.h"
#include "root/exceptions.h"

namespace qel::settings_accessor::detail {
namespace p = qel::platform;

namespace {

constexpr std::int64_t kOpenTimeoutMs = 5000;
constexpr p::DWORD kWholeFile = 0xFFFFFFFF;
// A file replaced again and again under a waiting locker; beyond this the lock is refused.
constexpr int kMaxReopens = 1000;

file_identity identity_of(const p::BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
          true};
}

file_stamp stamp_of(const p::BY_HANDLE_FILE_INFORMATION& info) {
  return {(static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime,
          identity_of(info), (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow};
}

// What the path names now, a link itself rather than its target.
bool facts_at(const std::wstring& path, p::BY_HANDLE_FILE_INFORMATION& info) {
  files::handle_holder entry(p::CreateFileW(
      path.c_str(), p::FILE_READ_ATTRIBUTES, p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE, nullptr,
      p::OPEN_EXISTING, p::FILE_FLAG_OPEN_REPARSE_POINT | p::FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return entry.valid() && p::GetFileInformationByHandle(entry.get(), &info);
}

// Mended: a store moved away and linked back failed every write with 32 ("couldn't obtain ...
// file lock": the opened target never matched the link at the path), and its reads were taken
// for values not set. The program usually runs as root, so it writes through no link it did not
// make; the store's owner is told so, and can name the folder the file lives in as the store's.
void require_plain_file(p::HANDLE file, const std::wstring& path) {
  p::BY_HANDLE_FILE_INFORMATION info{};
  if (!p::GetFileInformationByHandle(file, &info)) exceptions::throw_last_error("couldn't open file");
  if (info.dwFileAttributes & p::FILE_ATTRIBUTE_REPARSE_POINT)
    throw exceptions::error(static_cast<std::int32_t>(p::ERROR_CANT_ACCESS_FILE),
                            L"ini file '{}' is a symbolic link, which is not followed: keep the file itself there, or "
                            L"make the folder it is in the store's folder",
                            path);
  if (!files::is_plain_file(info.dwFileAttributes))
    throw exceptions::error(static_cast<std::int32_t>(p::ERROR_ACCESS_DENIED), L"ini file '{}' is not a regular file",
                            path);
}

}  // namespace

locked_ini_file::locked_ini_file(const std::wstring& path, bool write) : path_(path), write_(write) { open_and_lock(); }

locked_ini_file::~locked_ini_file() { unlock(); }

void locked_ini_file::open_and_lock() {
  for (int attempt = 0;; ++attempt) {
    // The link itself is opened, never its target (and a missing target is not created).
    file_ = open_file(path_, write_ ? p::FILE_READ_DATA | p::FILE_WRITE_DATA : p::GENERIC_READ,
                      write_ ? p::OPEN_ALWAYS : p::OPEN_EXISTING, kOpenTimeoutMs, p::FILE_FLAG_OPEN_REPARSE_POINT);
    created_ = write_ && p::GetLastError() != p::ERROR_ALREADY_EXISTS;
    require_plain_file(file_.get(), path_);
    p::OVERLAPPED at{};
    if (!p::LockFileEx(file_.get(), write_ ? p::LOCKFILE_EXCLUSIVE_LOCK : 0, 0, kWholeFile, 0, &at)) {
      const auto code = static_cast<std::int32_t>(p::GetLastError());
      file_.reset();
      throw exceptions::error(code,
                              write_ ? "couldn't obtain exclusive file lock" : "couldn't obtain shared file lock");
    }
    if (!replaced()) return;
    unlock();
    if (attempt == kMaxReopens)
      throw exceptions::error(static_cast<std::int32_t>(p::ERROR_SHARING_VIOLATION),
                              write_ ? "couldn't obtain exclusive file lock" : "couldn't obtain shared file lock");
  }
}

void locked_ini_file::unlock() {
  if (!file_.valid()) return;
  p::OVERLAPPED at{};
  p::UnlockFileEx(file_.get(), 0, kWholeFile, 0, &at);
  file_.reset();
}

void locked_ini_file::reopen() {
  unlock();
  open_and_lock();
}

std::optional<file_stamp> locked_ini_file::stamp() const {
  p::BY_HANDLE_FILE_INFORMATION info{};
  if (!p::GetFileInformationByHandle(file_.get(), &info)) return std::nullopt;
  return stamp_of(info);
}

bool locked_ini_file::replaced() const {
  const std::optional<file_stamp> held = stamp();
  return !held || held->identity != identity_at(path_);
}

file_identity locked_ini_file::identity_at(const std::wstring& path) {
  p::BY_HANDLE_FILE_INFORMATION info{};
  return facts_at(path, info) ? identity_of(info) : file_identity{};
}

std::optional<file_stamp> locked_ini_file::stamp_at(const std::wstring& path) {
  p::BY_HANDLE_FILE_INFORMATION info{};
  if (!facts_at(path, info)) return std::nullopt;
  return stamp_of(info);
}

}  // namespace qel::settings_accessor::detail
