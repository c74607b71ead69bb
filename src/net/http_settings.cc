/*
 * Makes the proxy and HTTP settings records and turns them into WinHTTP options. A new record
 * starts from the defaults or as a copy of the process-wide instance, which is swapped and read as
 * a whole through atomic shared pointers. For the proxy, DecideProxy chooses how a request runs,
 * ProxyAccessType and ProxyName derive the two values WinHTTP wants, and ApplyProxySettings writes
 * them to the request handle. Options are set one after another and the first failure throws, so a
 * handle whose setup threw may be partly configured.
 */
#include "net/http_settings.h"

#include <atomic>

#include "lifetime/singleton.h"
#include "net/winhttp_exception.h"
#include "platform/errhandlingapi.h"
#include "root/environment.h"
#include "root/exceptions.h"

namespace qel::net {
namespace {

using platform::DWORD;

// The process-wide instances. Nothing in this program fills them; they are read with atomic
// loads when a handler is made.
struct process_settings {
  // Const through this pointer: an override is changed by storing another record, and a reader
  // that loaded the old one keeps it alive while copying.
  std::shared_ptr<const ProxySettings> proxy;
  std::shared_ptr<const HttpSettings> http;
};
using process_settings_singleton = lifetime::basic_singleton<process_settings, lifetime::const_longevity_traits<10>>;

// The minor number counts only for major version 6: 6.2 fails and 6.3 passes, while 10.0 passes on
// its major number alone.
bool windows_8_1_or_later() {
  const auto& version = environment::os_version::instance()->version;
  return version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 3);
}

void set_option(platform::HINTERNET request, DWORD option, void* value, DWORD length) {
  if (!platform::WinHttpSetOption(request, option, value, length))
    ThrowLastWinHttpError(L"WinHttpSetOption failed.");
}

// Takes the value by copy to have an address to hand over, which lets callers pass constants and
// conditional expressions.
void set_dword_option(platform::HINTERNET request, DWORD option, DWORD value) {
  set_option(request, option, &value, sizeof value);
}

void set_credentials(platform::HINTERNET request, DWORD target, DWORD scheme, const std::wstring& user,
                     const std::wstring& password) {
  if (!platform::WinHttpSetCredentials(request, target, scheme, user.c_str(), password.c_str(), nullptr))
    ThrowLastWinHttpError(L"WinHttpSetCredentials failed.");
}

}  // namespace

// Null removes the override, after which new records get the defaults again. Handlers that already
// exist keep the copies they took.
void SetProcessProxySettings(std::shared_ptr<const ProxySettings> settings) {
  std::atomic_store(&process_settings_singleton::instance().proxy, std::move(settings));
}

void SetProcessHttpSettings(std::shared_ptr<const HttpSettings> settings) {
  std::atomic_store(&process_settings_singleton::instance().http, std::move(settings));
}

// The pointer is loaded once, so the null test and the copy see the same record even if another
// thread stores a new one in between. The result is independent: changing it leaves the
// process-wide record alone.
std::shared_ptr<ProxySettings> MakeProxySettings() {
  auto settings = std::make_shared<ProxySettings>();
  if (auto global = std::atomic_load(&process_settings_singleton::instance().proxy)) *settings = *global;
  return settings;
}

std::shared_ptr<HttpSettings> MakeHttpSettings() {
  auto settings = std::make_shared<HttpSettings>();
  if (auto global = std::atomic_load(&process_settings_singleton::instance().http)) *settings = *global;
  return settings;
}

DWORD ProxyAccessType(const ProxySettings& settings) {
  if (settings.proxyType == ProxySettings::None) return platform::WINHTTP_ACCESS_TYPE_NO_PROXY;
  // The automatic access type exists from Windows 8.1 on, so older systems get the default one.
  // The host is ignored for this type.
  if (settings.proxyType == ProxySettings::System)
    return windows_8_1_or_later() ? platform::WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY : platform::WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
  // ProxyName is empty without a host as well, so the access type and the name agree: a named
  // access type is never paired with an empty name.
  return settings.host.empty() ? platform::WINHTTP_ACCESS_TYPE_NO_PROXY : platform::WINHTTP_ACCESS_TYPE_NAMED_PROXY;
}

std::wstring ProxyName(const ProxySettings& settings) {
  if (settings.host.empty() || settings.proxyType == ProxySettings::None || settings.proxyType == ProxySettings::System)
    return {};
  switch (settings.proxyType) {
    case ProxySettings::Socks4:
    case ProxySettings::Socks5:
      return settings.host;
    case ProxySettings::Http:
    case ProxySettings::Https: {
      std::wstring name = (settings.proxyType == ProxySettings::Http ? L"http://" : L"https://") + settings.host;
      if (settings.port != 0) name += L":" + std::to_wstring(settings.port);
      return name;
    }
    default:
      throw exceptions::error("unknown proxy type");
  }
}

ProxyDecision DecideProxy(const ProxySettings& settings) {
  const bool socks = settings.proxyType == ProxySettings::Socks4 || settings.proxyType == ProxySettings::Socks5;
  if (socks) {
    // SOCKS is settled before any run: with fallback the request goes direct at once, with no
    // proxied attempt first; without it the request cannot run.
    if (!settings.fallBackToDirect) throw exceptions::error("SOCKS proxy not supported for WinHttp message handler");
    return {false, false};
  }
  // Type None is left out because a direct run has nothing to fall back from. Http with fallback
  // gives {true, true}, without it {true, false}.
  if (settings.proxyType != ProxySettings::None && settings.fallBackToDirect) return {true, true};
  return {settings.proxyType != ProxySettings::None, false};
}

void ApplyProxySettings(platform::HINTERNET request, const ProxySettings& settings, bool useProxy) {
  // Must outlive the set_option call, since info holds a pointer into this string and not a copy.
  std::wstring name = useProxy ? ProxyName(settings) : std::wstring();
  platform::WINHTTP_PROXY_INFO info{};
  // The session was opened with the proxy of the settings, so a direct run has to state "no proxy"
  // on the request itself; leaving the option out would keep the session's choice.
  info.dwAccessType = useProxy ? ProxyAccessType(settings) : platform::WINHTTP_ACCESS_TYPE_NO_PROXY;
  info.lpszProxy = name.empty() ? nullptr : name.data();
  set_option(request, platform::WINHTTP_OPTION_PROXY, &info, sizeof info);
  // Without a user name the scheme is not even looked at, so an unknown authentication value is an
  // error only when a user name is set.
  if (settings.proxyAuthentication == ProxySettings::AuthNone || settings.userName.empty()) return;
  DWORD scheme = 0;
  switch (settings.proxyAuthentication) {
    case ProxySettings::AuthBasic: scheme = platform::WINHTTP_AUTH_SCHEME_BASIC; break;
    case ProxySettings::AuthNtlm: scheme = platform::WINHTTP_AUTH_SCHEME_NTLM; break;
    default: throw exceptions::error("unknown proxy authorization");
  }
  set_credentials(request, platform::WINHTTP_AUTH_TARGET_PROXY, scheme, settings.userName, settings.password);
}

// The first problem found is the one reported: a bad version hides a resolve list, which is
// checked last.
void ApplyHttpSettings(platform::HINTERNET request, const HttpSettings& settings) {
  // Major and minor number, in the order the option expects: 0x101 becomes {1, 1} and 0x200
  // becomes {2, 0}.
  DWORD version[2] = {};
  switch (settings.httpVersion) {
    case 0x100: version[0] = 1; version[1] = 0; break;
    case 0x101: version[0] = 1; version[1] = 1; break;
    case 0x200: version[0] = 2; version[1] = 0; break;
    default: throw exceptions::error("Unsupported HTTP version requested");
  }
  set_option(request, platform::WINHTTP_OPTION_HTTP_VERSION, version, sizeof version);
  DWORD scheme = 0;
  switch (settings.serverAuthentication) {
    case HttpSettings::AuthBasic: scheme = platform::WINHTTP_AUTH_SCHEME_BASIC; break;
    case HttpSettings::AuthDigest: scheme = platform::WINHTTP_AUTH_SCHEME_DIGEST; break;
    case HttpSettings::AuthNegotiate: scheme = platform::WINHTTP_AUTH_SCHEME_NEGOTIATE; break;
    case HttpSettings::AuthNtlm: scheme = platform::WINHTTP_AUTH_SCHEME_NTLM; break;
    // Any other value, such as the default 0, means no server credentials and is no error. Unlike
    // for the proxy, an empty user name does not stop a known scheme from being set.
    default: break;
  }
  if (scheme != 0) set_credentials(request, platform::WINHTTP_AUTH_TARGET_SERVER, scheme, settings.userName, settings.password);
  set_dword_option(request, platform::WINHTTP_OPTION_DISABLE_FEATURE, settings.followRedirects ? 0 : platform::WINHTTP_DISABLE_REDIRECTS);
  set_dword_option(request, platform::WINHTTP_OPTION_ENABLE_FEATURE,
                   (settings.optionFlags & HttpSettings::CheckRevocation) ? platform::WINHTTP_ENABLE_SSL_REVOCATION : 0);
  // Read, extended and written back, because setting the option replaces the whole mask; starting
  // from 0 would drop bits already set on the handle.
  DWORD flags = 0;
  DWORD length = sizeof flags;
  if (!platform::WinHttpQueryOption(request, platform::WINHTTP_OPTION_SECURITY_FLAGS, &flags, &length))
    ThrowLastWinHttpError(L"WinHttpQueryOption(" + std::to_wstring(platform::WINHTTP_OPTION_SECURITY_FLAGS) + L"). failed.");
  // The two checks are separate switches: turning off the chain check also ignores certificate
  // usage and dates but leaves the name check in force.
  if (!settings.verifyCertificateName) flags |= platform::SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  if (!settings.verifyCertificateChain)
    flags |= platform::SECURITY_FLAG_IGNORE_UNKNOWN_CA | platform::SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE |
             platform::SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
  set_dword_option(request, platform::WINHTTP_OPTION_SECURITY_FLAGS, flags);
  if (!settings.resolveList.empty()) throw WinHttpException(L"Resolve list is not supported by WinHTTP.", 0);
}

}  // namespace qel::net
