// One HTTP request and its outcome, as the message handler takes and fills them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/http_headers.h"
#include "net/streams.h"
#include "net/url.h"

namespace qel::tasklib {
class cancellation_ifc;
}

namespace qel::net {

class HttpRequest {
 public:
  // Methods; any other value is rejected when the request is performed.
  static constexpr std::uint32_t Get = 2;             // the response body goes to the sink
  static constexpr std::uint32_t GetWithoutBody = 3;  // the response body is not read
  static constexpr std::uint32_t Post = 5;
  static constexpr std::uint32_t Put = 6;

  virtual ~HttpRequest() = default;

  Url url;  // its path and query form the request target
  std::uint32_t method = 0;
  std::shared_ptr<tasklib::cancellation_ifc> cancellation;  // the request's own source; may be empty
  std::shared_ptr<HttpHeaders> requestHeaders;
  std::shared_ptr<IInputStream> body;  // POST and PUT only
  std::shared_ptr<HttpHeaders> responseHeaders;  // receives the response's headers when present
  std::shared_ptr<IOutputStream> responseSink;    // receives the response body when present
  // The two in-out fields: the handler writes them back into the request it was given.
  // GET only: sent as "If-Unmodified-Since" and replaced by the response's Last-Modified time
  // (seconds since 1970 UTC, 0 = none).
  mutable std::int64_t preconditionTime = 0;
  // In: when non-empty, the address to connect to instead of the URL's host (which still names
  // the site). Out: the address of the server actually connected to, or empty.
  mutable std::wstring serverAddress;
};

struct HttpResult {
  std::uint32_t status = 0;  // 0 when the response carried none
  std::string reason;
};

}  // namespace qel::net
