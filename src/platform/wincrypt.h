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

// ---- Certificates handed out by the HTTP client (WINHTTP_OPTION_SERVER_CERT_CONTEXT) ----
namespace qel::platform {

inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

// The DER bytes only: no decoded certificate info and no store.
struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  void* pCertInfo;
  void* hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// Releases a context the HTTP client handed out; null is accepted.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);

}  // namespace qel::platform
