/*
 * Builds the text and code of the HTTP errors, looking up a description for each non-zero code
 * when the exception is constructed.
 */
#include "net/winhttp_exception.h"

#include "platform/libloaderapi.h"
#include "platform/winbase.h"
#include "root/system_message.h"
#include "root/text.h"

namespace qel::net {
namespace {

// The lookup in the winhttp.dll module comes first, and the system's own messages are asked only
// when it yields nothing.
std::wstring describe(std::uint32_t code) {
  std::wstring text = root::system_message(code, platform::GetModuleHandleW(L"winhttp.dll"));
  if (text.empty()) text = root::system_message(code);
  return text.empty() ? L"Unknown error" : text;
}

}  // namespace

std::string WinHttpException::Compose(const std::wstring& message, std::uint32_t code) {
  std::wstring text = message.empty() ? L"WinHTTP failed." : message;
  if (code != 0) text += L" WinHTTP error code: " + std::to_wstring(code) + L". '" + describe(code) + L"'";
  return root::to_narrow(text);
}

// Compose is static, so it can run here before the base class and error_code_ exist. The base
// holds the code as signed, error_code_ keeps it unsigned.
WinHttpException::WinHttpException(const std::wstring& message, std::uint32_t code)
    : exceptions::error(static_cast<std::int32_t>(code), Compose(message, code), QEL_RETURN_ADDRESS()),
      error_code_(code) {}

WinHttpException::~WinHttpException() = default;

CertificatePinningFailed::CertificatePinningFailed()
    : exceptions::error(12045, "Server certificate pinning failed.", QEL_RETURN_ADDRESS()) {}

CertificatePinningFailed::~CertificatePinningFailed() = default;

}  // namespace qel::net
