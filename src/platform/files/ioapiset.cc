/*
 * Answers a single control code by reading the target of the symbolic link behind a handle and
 * packing it into the caller's buffer. Twenty fixed bytes come first, then the substitute name and
 * the print name, back to back and without terminators.
 */
#include "platform/ioapiset.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/files/file_object.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/unicode.h"

namespace qel::platform {
namespace {

inline constexpr std::size_t kHeader = 8;           // tag, data length, reserved
inline constexpr std::size_t kSymlinkFields = 12;   // four name words and the flags

// The empty path makes readlinkat read the link the descriptor itself refers to. It cuts long
// targets silently, so a full buffer counts as failure and 4095 bytes is the longest target
// accepted.
bool link_target(int fd, std::string& target) {
  std::vector<char> buffer(4096);
  const ssize_t length = ::readlinkat(fd, "", buffer.data(), buffer.size());
  if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) return false;
  target.assign(buffer.data(), static_cast<std::size_t>(length));
  return true;
}

void put16(std::uint8_t* at, std::size_t value) {
  const auto v = static_cast<std::uint16_t>(value);
  std::memcpy(at, &v, sizeof v);
}

void put32(std::uint8_t* at, DWORD value) { std::memcpy(at, &value, sizeof value); }

}  // namespace

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID, DWORD, LPVOID out, DWORD out_size, LPDWORD returned,
                     OVERLAPPED*) {
  if (returned) *returned = 0;
  auto object = detail::lookup_as<detail::file_object>(device);
  if (!object) return FALSE;
  if (code != FSCTL_GET_REPARSE_POINT) return detail::fail_with(ERROR_NOT_SUPPORTED);
  std::string target;
  if (!link_target(object->fd(), target)) return detail::fail_with(ERROR_NOT_A_REPARSE_POINT);
  const std::wstring print = unicode::path_to_wide(target);
  const bool relative = target.empty() || target[0] != '/';
  // An absolute target with a 5-character print name gets a 9-character substitute name; a
  // relative one uses the same text twice.
  const std::wstring substitute = relative ? print : L"\\??\\" + print;
  const std::size_t names = (substitute.size() + print.size()) * sizeof(WCHAR);
  const std::size_t total = kHeader + kSymlinkFields + names;
  if (out == nullptr || out_size < kHeader + kSymlinkFields) return detail::fail_with(ERROR_INSUFFICIENT_BUFFER);
  auto* bytes = static_cast<std::uint8_t*>(out);
  std::memset(bytes, 0, out_size);
  put32(bytes, IO_REPARSE_TAG_SYMLINK);
  // Counts only what follows the 8-byte header, so it equals total - 8.
  put16(bytes + 4, kSymlinkFields + names);
  put16(bytes + 8, 0);
  put16(bytes + 10, substitute.size() * sizeof(WCHAR));
  // Name offsets count from byte 20, where the names begin, not from the buffer's start.
  put16(bytes + 12, substitute.size() * sizeof(WCHAR));
  put16(bytes + 14, print.size() * sizeof(WCHAR));
  put32(bytes + 16, relative ? SYMLINK_FLAG_RELATIVE : 0);
  // The lengths are already stored, so the caller can work out the size to retry with; no part of
  // the names is copied.
  if (out_size < total) {
    if (returned) *returned = out_size;
    return detail::fail_with(ERROR_MORE_DATA);
  }
  std::memcpy(bytes + 20, substitute.data(), substitute.size() * sizeof(WCHAR));
  std::memcpy(bytes + 20 + substitute.size() * sizeof(WCHAR), print.data(), print.size() * sizeof(WCHAR));
  if (returned) *returned = static_cast<DWORD>(total);
  return TRUE;
}

}  // namespace qel::platform
