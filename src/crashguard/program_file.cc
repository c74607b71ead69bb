/*
 * Gets the running executable's path from the platform layer, refusing a cut one, and takes the
 * last element of a path.
 */
#include "crashguard/program_file.h"

#include "platform/errhandlingapi.h"
#include "platform/libloaderapi.h"
#include "platform/winerror.h"

namespace qel::crashguard::detail {
namespace p = qel::platform;
namespace {}  // namespace

std::wstring ExecutablePath(p::DWORD* error) {
  wchar_t buffer[p::MAX_PATH] = {};
  const p::DWORD length = p::GetModuleFileNameW(nullptr, buffer, p::MAX_PATH);
  p::DWORD code = p::GetLastError();
  if (length == 0 || length >= p::MAX_PATH) {
    // A cut path may come without an error code; the caller still gets a nonzero one with the
    // empty result.
    if (code == p::ERROR_SUCCESS) code = p::ERROR_INSUFFICIENT_BUFFER;
    if (error != nullptr) *error = code;
    return {};
  }
  if (error != nullptr) *error = p::ERROR_SUCCESS;
  return std::wstring(buffer, length);
}

std::wstring FileNameOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  // A path that ends in a separator gives an empty name.
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace qel::crashguard::detail
