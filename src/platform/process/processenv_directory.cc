// GetCurrentDirectoryW (declared at the end of processenv.h).
#include "platform/processenv.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/detail/posix.h"
#include "platform/unicode.h"

namespace qel::platform {

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
  std::vector<char> path(4096);
  while (::getcwd(path.data(), path.size()) == nullptr) {
    // Only ERANGE means that the path did not fit; the buffer then doubles, 4096 to 8192 and so
    // on.
    if (errno != ERANGE) return detail::fail_errno(), 0;
    path.resize(path.size() * 2);
  }
  const std::wstring wide = unicode::path_to_wide(path.data());
  // For "/tmp", size 4 answers 5, the terminator included; size 5 copies and answers 4.
  if (buffer == nullptr || size <= wide.size()) return static_cast<DWORD>(wide.size() + 1);
  wide.copy(buffer, wide.size());
  buffer[wide.size()] = L'\0';
  return static_cast<DWORD>(wide.size());
}

}  // namespace qel::platform
