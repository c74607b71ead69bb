// The two settings records of a message handler (proxy and HTTP), their process-wide
// overrides, and how they configure a session and a request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/winhttp.h"

namespace qel::net {

class ProxySettings {
 public:
  enum Authentication : std::uint32_t { AuthNone = 0, AuthBasic = 1, AuthNtlm = 2 };
  enum Type : std::uint32_t { None = 0, System = 1, Http = 2, Socks4 = 3, Socks5 = 4, Https = 5 };

  virtual ~ProxySettings() = default;

  std::uint32_t proxyAuthentication = AuthNone;
  std::uint32_t proxyType = None;
  std::uint16_t port = 8080;  // 0 leaves the port out of the proxy name
  std::wstring host;
  std::wstring userName;
  std::wstring password;
  bool fallBackToDirect = true;  // retry a failed proxied request directly; SOCKS means no proxy
};

struct ResolveEntry {
  std::wstring host;
  std::uint16_t port = 0;
  std::wstring address;
};

struct HttpSettings {
  enum : std::uint32_t { AuthBasic = 2, AuthDigest = 3, AuthNegotiate = 4, AuthNtlm = 5 };
  static constexpr std::uint64_t CheckRevocation = 2;  // option flag bit

  std::uint64_t timeout = 3600000;  // send and receive, milliseconds (low 32 bits are used)
  std::wstring userAgent = L"Bexal Antivirus";
  std::uint32_t serverAuthentication = 0;
  std::wstring userName;
  std::wstring password;
  std::vector<ResolveEntry> resolveList;  // cannot be honoured: a non-empty list fails requests
  std::uint32_t httpVersion = 0x101;      // 0x100, 0x101 or 0x200
  std::uint64_t optionFlags = 0;
  bool verifyCertificateChain = true;
  bool verifyCertificateName = true;
  bool followRedirects = true;
};

// Process-wide instances a new handler copies (nothing in this program installs one).
void SetProcessProxySettings(std::shared_ptr<const ProxySettings> settings);
void SetProcessHttpSettings(std::shared_ptr<const HttpSettings> settings);
// A new record: the defaults, or a copy of the process-wide instance.
std::shared_ptr<ProxySettings> MakeProxySettings();
std::shared_ptr<HttpSettings> MakeHttpSettings();

// Access type for WinHttpOpen: 0 none; 1 automatic (Windows 6.3 and later) or default; others
// named with a host, none without.
platform::DWORD ProxyAccessType(const ProxySettings& settings);
// "http://host:port", "https://host", the bare host for SOCKS; empty for types 0, 1 or no host.
// exceptions::error "unknown proxy type" for another type with a host.
std::wstring ProxyName(const ProxySettings& settings);

// How a request runs with these settings.
struct ProxyDecision {
  bool useProxy = false;
  bool retryDirect = false;  // a proxied run that fails with a framework error runs once more directly
};
// exceptions::error "SOCKS proxy not supported for WinHttp message handler" for SOCKS without
// fallback.
ProxyDecision DecideProxy(const ProxySettings& settings);

// Request handle configuration; the errors the settings describe.
void ApplyProxySettings(platform::HINTERNET request, const ProxySettings& settings, bool useProxy);
void ApplyHttpSettings(platform::HINTERNET request, const HttpSettings& settings);

}  // namespace qel::net
