// Atomic replacement of a file's content (winbase.h, layer-only).
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cwchar>
#include <string>

#include "platform/detail/paths.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/files/file_object.h"
#include "platform/handleapi.h"
#include "platform/winbase.h"
#include "platform/winerror.h"

namespace qel::platform {
namespace {

// ".<name>.<16 hex digits>.tmp" in the same folder: hidden, and never the name of a file that
// a folder watcher follows, so replacing a watched file reports only its rename onto the name.
std::wstring temporary_name_beside(LPCWSTR path) {
  std::uint64_t tag = 0;
  while (::getrandom(&tag, sizeof tag, 0) < 0 && errno == EINTR) {
  }
  wchar_t suffix[24];
  std::swprintf(suffix, 24, L".%016llx.tmp", static_cast<unsigned long long>(tag));
  const std::wstring whole(path);
  const std::size_t cut = whole.find_last_of(L"/\\");
  const std::size_t name_at = cut == std::wstring::npos ? 0 : cut + 1;
  return whole.substr(0, name_at) + L"." + whole.substr(name_at) + suffix;
}

// The replaced file's permission bits, and as root its owner and group, carry over to the new
// file (a link in its place is not followed; a missing file leaves the new one as created).
bool keep_ownership(LPCWSTR path, HANDLE file) {
  struct stat old {};
  if (::lstat(detail::native_path(path).c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return true;
  auto object = detail::lookup_as<detail::file_object>(file);
  if (!object) return false;
  // chown first: it clears the set-id bits that chmod then restores.
  if (::geteuid() == 0 && ::fchown(object->fd(), old.st_uid, old.st_gid) != 0) return detail::fail_errno();
  if (::fchmod(object->fd(), old.st_mode & 07777) != 0) return detail::fail_errno();
  return true;
}

// Fails with the current last error after removing the new file.
BOOL fail_removing(const std::wstring& temporary, HANDLE file, replace_step step, replace_step* failed_step) {
  const DWORD error = GetLastError();
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  DeleteFileW(temporary.c_str());
  if (failed_step != nullptr) *failed_step = step;
  SetLastError(error);
  return FALSE;
}

}  // namespace

BOOL replace_file_atomically(LPCWSTR path, const void* data, std::size_t size, replace_step* failed_step) {
  if (failed_step != nullptr) *failed_step = replace_step::none;
  if (path == nullptr || (data == nullptr && size > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::wstring temporary = temporary_name_beside(path);
  // A fresh name created exclusively: no link or file planted under it is written through.
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (failed_step != nullptr) *failed_step = replace_step::create;
    return FALSE;
  }
  if (!keep_ownership(path, file)) return fail_removing(temporary, file, replace_step::write, failed_step);
  const auto* bytes = static_cast<const char*>(data);
  for (std::size_t done = 0; done < size;) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    DWORD written = 0;
    const BOOL ok = WriteFile(file, bytes + done, chunk, &written, nullptr);
    // A short write that claims success would leave a truncated file behind a success.
    if (ok && written != chunk) SetLastError(ERROR_WRITE_FAULT);
    if (!ok || written != chunk) return fail_removing(temporary, file, replace_step::write, failed_step);
    done += written;
  }
  if (!FlushFileBuffers(file)) return fail_removing(temporary, file, replace_step::flush, failed_step);
  if (!CloseHandle(file)) return fail_removing(temporary, INVALID_HANDLE_VALUE, replace_step::close, failed_step);
  if (!MoveFileExW(temporary.c_str(), path, MOVEFILE_REPLACE_EXISTING))
    return fail_removing(temporary, INVALID_HANDLE_VALUE, replace_step::rename, failed_step);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace qel::platform
