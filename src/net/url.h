// A cracked URL: scheme, host, port, path and query of an http or https address.
#pragma once

#include <cstdint>
#include <string>

namespace qel::net {

struct Url {
  Url() = default;
  // Cracks the text; exceptions::error 87 "Unable to crack the URL '{}' into components!" (with
  // " Scheme is missing." or " Hostname is missing." when that part is absent);
  // gsl::narrowing_error for a text longer than 32 bits can count.
  explicit Url(const std::wstring& text);

  std::string scheme;  // as written, e.g. "https"
  std::string host;
  std::uint16_t port = 0;  // 0: none given, or the scheme's default (80 http, 443 https)
  std::string path;        // from the first '/' after the host; empty when there is none
  std::string query;       // after '?' up to the first '#'; a fragment is never kept
};

}  // namespace qel::net
