/*
 * Serves random bytes from the kernel's getrandom behind provider calls in the style of the
 * Windows CryptoAPI. A successful acquire gives out one constant handle, so there is nothing to
 * count or free, and release only checks the value.
 */
#include "platform/wincrypt.h"

#include <sys/random.h>

#include "platform/detail/faults.h"
#include "platform/detail/posix.h"

namespace qel::platform {
namespace {
constexpr HCRYPTPROV kProvider = 0x51E1;
}

BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR, DWORD provider_type,
                          DWORD flags) {
  if (provider == nullptr || provider_type != PROV_RSA_FULL) return detail::fail_with(ERROR_INVALID_PARAMETER);
  if (auto error = detail::injected_failure("CryptAcquireContextW")) return detail::fail_with(*error);
  // Stored keys are not offered: a named container, or a call without CRYPT_VERIFYCONTEXT, ends
  // here.
  if (container != nullptr || !(flags & CRYPT_VERIFYCONTEXT)) return detail::fail_with(NTE_BAD_KEYSET);
  *provider = kProvider;
  return TRUE;
}

BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer) {
  if (provider != kProvider || (buffer == nullptr && length != 0))
    return detail::fail_with(ERROR_INVALID_PARAMETER);
  if (auto error = detail::injected_failure("CryptGenRandom")) return detail::fail_with(*error);
  // getrandom may return fewer bytes than asked for, so each round goes on where the last one
  // stopped.
  for (DWORD done = 0; done < length;) {
    const ssize_t got = detail::retry_eintr([&] { return ::getrandom(buffer + done, length - done, 0); });
    if (got < 0) return detail::fail_errno();
    done += static_cast<DWORD>(got);
  }
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD) {
  return provider == kProvider ? TRUE : detail::fail_with(ERROR_INVALID_PARAMETER);
}

}  // namespace qel::platform
