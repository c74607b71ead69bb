#include "crashguard/program_file.h"

#include "platform/errhandlingapi.h"
#include "platform/libloaderapi.h"
#include "platform/winerror.h"

namespace qel::crashguard::detail {
namespace p = qel::platform;
namespace {

constexpr p::DWORD kMaxPath = 260;

}  // namespace

std::wstring ExecutablePath(p::DWORD* error) {
  wchar_t buffer[kMaxPath] = {};
  const p::DWORD length = p::GetModuleFileNameW(nullptr, buffer, kMaxPath);
  p::DWORD code = p::GetLastError();
  if (length == 0 || length >= kMaxPath) {
    if (code == p::ERROR_SUCCESS) code = p::ERROR_INSUFFICIENT_BUFFER;
    if (error != nullptr) *error = code;
    return {};
  }
  if (error != nullptr) *error = p::ERROR_SUCCESS;
  return std::wstring(buffer, length);
}

std::wstring FileNameOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace qel::crashguard::detail
