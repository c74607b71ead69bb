// WinHttpCrackUrl: splits an http or https URL into the parts the caller asks for.
#include <algorithm>
#include <cstring>
#include <cwctype>
#include <string_view>

#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/winhttp.h"

namespace qel::platform {
namespace {

using platform::detail::fail_with;

bool equal_no_case(std::wstring_view a, std::wstring_view b) {
  // Equal sizes also keep the index valid for b in the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

// Hands one part out: a pointer into the URL (the caller's pointer null, its length not 0) or a
// copy into the caller's buffer (length in characters, terminator included). Length 0: not asked.
bool put(std::wstring_view part, LPWSTR& pointer, DWORD& length) {
  // With a pointer, a part of 5 characters needs a length of 6; with less, length becomes 6 and
  // the call fails. On success it becomes 5, without the terminator.
  if (length == 0) return true;
  if (pointer == nullptr) {
    // The result is not terminated, so the caller must use the length and keep the URL alive.
    pointer = const_cast<LPWSTR>(part.data());
    length = static_cast<DWORD>(part.size());
    return true;
  }
  if (length < part.size() + 1) {
    length = static_cast<DWORD>(part.size() + 1);
    return fail_with(ERROR_INSUFFICIENT_BUFFER);
  }
  std::wmemcpy(pointer, part.data(), part.size());
  pointer[part.size()] = L'\0';
  length = static_cast<DWORD>(part.size());
  return true;
}

bool parse_port(std::wstring_view text, INTERNET_PORT& port) {
  // Five digits at most keep the value within 99999, so it cannot overflow before the range check.
  // An empty text fails, as in "host:", and so does 70000. On failure port is unchanged.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<unsigned>(c - L'0');
  }
  if (value > 65535) return false;
  port = static_cast<INTERNET_PORT>(value);
  return true;
}

}  // namespace

BOOL WinHttpCrackUrl(LPCWSTR url, DWORD length, DWORD flags, URL_COMPONENTS* components) {
  if (url == nullptr || components == nullptr || components->dwStructSize != sizeof(URL_COMPONENTS) || flags != 0)
    return fail_with(ERROR_INVALID_PARAMETER);
  // Length 0 means the URL ends at its terminator.
  const std::wstring_view text = length == 0 ? std::wstring_view(url) : std::wstring_view(url, length);
  const auto separator = text.find(L"://");
  if (separator == std::wstring_view::npos) return fail_with(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  const std::wstring_view scheme = text.substr(0, separator);
  INTERNET_SCHEME kind = 0;
  if (equal_no_case(scheme, L"http"))
    kind = INTERNET_SCHEME_HTTP;
  else if (equal_no_case(scheme, L"https"))
    kind = INTERNET_SCHEME_HTTPS;
  else
    return fail_with(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);

  const std::wstring_view rest = text.substr(separator + 3);
  // From "u:p@h:8080/x?q=1" the authority is "u:p@h:8080". It yields user "u", password "p", host
  // "h" and port 8080; the rest yields path "/x" and extra "?q=1".
  const auto authority_end = std::min(rest.find_first_of(L"/?#"), rest.size());
  std::wstring_view authority = rest.substr(0, authority_end);
  std::wstring_view user, password;
  // The last '@' separates the host, so an earlier one stays in the user or password. Within that
  // part the first ':' splits, so a password may contain colons.
  if (const auto at = authority.rfind(L'@'); at != std::wstring_view::npos) {
    const std::wstring_view info = authority.substr(0, at);
    const auto colon = info.find(L':');
    user = info.substr(0, colon);
    if (colon != std::wstring_view::npos) password = info.substr(colon + 1);
    authority.remove_prefix(at + 1);
  }
  std::wstring_view host = authority;
  INTERNET_PORT port = kind == INTERNET_SCHEME_HTTPS ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  const auto bracket = authority.find(L']');
  const auto colon = authority.rfind(L':');
  if (!authority.empty() && authority.front() == L'[' && bracket == std::wstring_view::npos)
    return fail_with(ERROR_WINHTTP_INVALID_URL);
  // Only a colon behind the closing bracket starts a port; those inside the brackets belong to an
  // IPv6 address. The host keeps its brackets.
  if (colon != std::wstring_view::npos && (bracket == std::wstring_view::npos || colon > bracket)) {
    if (!parse_port(authority.substr(colon + 1), port)) return fail_with(ERROR_WINHTTP_INVALID_URL);
    host = authority.substr(0, colon);
  }
  const std::wstring_view after = rest.substr(authority_end);
  // Without '?' or '#' the extra part is empty. The path is empty if one of them directly follows
  // the authority.
  const auto extra_start = std::min(after.find_first_of(L"?#"), after.size());
  const std::wstring_view path = after.substr(0, extra_start);
  const std::wstring_view extra = after.substr(extra_start);

  components->nScheme = kind;
  components->nPort = port;
  // Stops at the first buffer that is too small, so a failed call may already have filled earlier
  // parts, and reports the needed length for that one only.
  return put(scheme, components->lpszScheme, components->dwSchemeLength) &&
         put(host, components->lpszHostName, components->dwHostNameLength) &&
         put(user, components->lpszUserName, components->dwUserNameLength) &&
         put(password, components->lpszPassword, components->dwPasswordLength) &&
         put(path, components->lpszUrlPath, components->dwUrlPathLength) &&
         put(extra, components->lpszExtraInfo, components->dwExtraInfoLength);
}

}  // namespace qel::platform
