#include "net/winhttp_exception.h"

#include "platform/heapapi.h"
#include "platform/libloaderapi.h"
#include "platform/winbase.h"
#include "root/text.h"

namespace qel::net {
namespace {

// FormatMessageW from one table; empty when it has no text for the code.
std::wstring message_from(platform::DWORD source_flag, const void* module, std::uint32_t code) {
  wchar_t* buffer = nullptr;
  const platform::DWORD length =
      platform::FormatMessageW(platform::FORMAT_MESSAGE_ALLOCATE_BUFFER | platform::FORMAT_MESSAGE_IGNORE_INSERTS | source_flag,
                               module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
  if (buffer != nullptr) platform::LocalFree(buffer);
  const auto end = text.find_last_not_of(L" \n\t\r");
  text.erase(end == std::wstring::npos ? 0 : end + 1);
  return text;
}

std::wstring describe(std::uint32_t code) {
  std::wstring text = message_from(platform::FORMAT_MESSAGE_FROM_HMODULE, platform::GetModuleHandleW(L"winhttp.dll"), code);
  if (text.empty()) text = message_from(platform::FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code);
  return text.empty() ? L"Unknown error" : text;
}

}  // namespace

std::string WinHttpException::Compose(const std::wstring& message, std::uint32_t code) {
  std::wstring text = message.empty() ? L"WinHTTP failed." : message;
  if (code != 0) text += L" WinHTTP error code: " + std::to_wstring(code) + L". '" + describe(code) + L"'";
  return root::to_narrow(text);
}

WinHttpException::WinHttpException(const std::wstring& message, std::uint32_t code)
    : exceptions::error(static_cast<std::int32_t>(code), Compose(message, code), QEL_RETURN_ADDRESS()),
      error_code_(code) {}

WinHttpException::~WinHttpException() = default;

CertificatePinningFailed::CertificatePinningFailed()
    : exceptions::error(12045, "Server certificate pinning failed.", QEL_RETURN_ADDRESS()) {}

CertificatePinningFailed::~CertificatePinningFailed() = default;

}  // namespace qel::net
