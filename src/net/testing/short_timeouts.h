// Test support for code that talks to a loopback server: while a short_timeouts lives, every
// message handler made takes send and receive time-outs of a few seconds from the process-wide
// HTTP settings, so that a peer that stops answering (or a client that stops sending) fails the
// test in seconds rather than at the test runner's limit.
#pragma once

#include <cstdint>
#include <memory>

#include "net/http_settings.h"

namespace qel::net::testing {

class short_timeouts {
 public:
  explicit short_timeouts(std::uint64_t milliseconds = 10'000) {
    auto settings = std::make_shared<HttpSettings>();
    settings->timeout = milliseconds;
    SetProcessHttpSettings(std::move(settings));
  }
  ~short_timeouts() { SetProcessHttpSettings(nullptr); }
  short_timeouts(const short_timeouts&) = delete;
  short_timeouts& operator=(const short_timeouts&) = delete;
};

}  // namespace qel::net::testing
