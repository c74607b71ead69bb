// The legacy cryptographic provider, used only as an entropy source: its random bytes come
// from getrandom(2). Key containers and providers other than PROV_RSA_FULL are not supported.
#pragma once

#include "platform/windef.h"

namespace qel::platform {

using HCRYPTPROV = ULONG_PTR;
inline constexpr DWORD PROV_RSA_FULL = 1;
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr DWORD CRYPT_SILENT = 0x00000040;
inline constexpr DWORD NTE_BAD_KEYSET = 0x80090016;

// Needs container == nullptr and CRYPT_VERIFYCONTEXT; any provider name is accepted.
BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR provider_name,
                          DWORD provider_type, DWORD flags);
BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer);
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);

}  // namespace qel::platform
