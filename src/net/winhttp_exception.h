// The HTTP layer's errors.
#pragma once

#include <cstdint>
#include <string>

#include "platform/errhandlingapi.h"
#include "root/exceptions.h"

namespace qel::net {

// A failing HTTP call or request step. Text: the message (or "WinHTTP failed."), then, for a
// non-zero code, " WinHTTP error code: <code>." and " '<description>'" from the HTTP client's
// message table, else the system's, else "Unknown error".
class WinHttpException : public exceptions::error {
 public:
  [[gnu::noinline]] WinHttpException(const std::wstring& message, std::uint32_t code);
  ~WinHttpException() override;
  std::uint32_t ErrorCode() const noexcept { return error_code_; }

  // The text the constructor builds.
  static std::string Compose(const std::wstring& message, std::uint32_t code);

 private:
  std::uint32_t error_code_;
};

// Throws WinHttpException whose code is the calling thread's last error, read before anything
// else runs. Always inlined, so that the exception records the address of the throwing function.
[[noreturn, gnu::always_inline]] inline void ThrowLastWinHttpError(const std::wstring& message) {
  const auto code = static_cast<std::uint32_t>(platform::GetLastError());
  throw WinHttpException(message, code);
}

// A pinning check refused the server certificate: code 12045.
class CertificatePinningFailed : public exceptions::error {
 public:
  [[gnu::noinline]] CertificatePinningFailed();
  ~CertificatePinningFailed() override;
};

}  // namespace qel::net
