/*
 * Splits a URL into narrow strings with WinHttpCrackUrl. The constructor throws if the text cannot
 * be split or has no scheme or host.
 */
#include "net/url.h"

#include <gsl/narrow>

#include "platform/winhttp.h"
#include "root/exceptions.h"
#include "root/text.h"

namespace qel::net {
namespace {

// The parts point into the caller's text and are not terminated, so the length is essential.
std::string narrow_part(const wchar_t* text, platform::DWORD length) {
  return text == nullptr ? std::string() : root::to_narrow(text, length);
}

}  // namespace

Url::Url(const std::wstring& text) {
  // Throws if the length does not fit instead of cutting it.
  const auto length = gsl::narrow<platform::DWORD>(text.size());
  platform::URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A non-zero length with a null pointer asks for a pointer to that part.
  parts.dwSchemeLength = ~platform::DWORD{0};
  parts.dwHostNameLength = ~platform::DWORD{0};
  parts.dwUrlPathLength = ~platform::DWORD{0};
  parts.dwExtraInfoLength = ~platform::DWORD{0};
  const std::string narrow_text = root::to_narrow(text);
  if (!platform::WinHttpCrackUrl(text.c_str(), length, 0, &parts))
    throw exceptions::error(87, "Unable to crack the URL '{}' into components!", narrow_text);
  if (parts.lpszScheme == nullptr || parts.dwSchemeLength == 0)
    throw exceptions::error(87, "Unable to crack the URL '{}' into components! Scheme is missing.", narrow_text);
  if (parts.lpszHostName == nullptr || parts.dwHostNameLength == 0)
    throw exceptions::error(87, "Unable to crack the URL '{}' into components! Hostname is missing.", narrow_text);
  scheme = narrow_part(parts.lpszScheme, parts.dwSchemeLength);
  host = narrow_part(parts.lpszHostName, parts.dwHostNameLength);
  port = parts.nPort;
  // Port 0 stands for the scheme's default: https with 443 becomes 0, http with 443 stays 443.
  if ((port == 80 && scheme == "http") || (port == 443 && scheme == "https")) port = 0;
  path = narrow_part(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The extra information comes with its leading '?' or '#'; only a query is kept.
  const std::string extra = narrow_part(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // For "?a=1#top" the '#' is at 4, so three characters, "a=1", are kept. Without a '#' the count
  // is huge and substr stops at the end.
  if (extra.size() > 1 && extra.front() != '#') query = extra.substr(1, extra.find('#') - 1);
}

}  // namespace qel::net
