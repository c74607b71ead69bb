// Private to the platform layer: where a request's bytes go. The proxy named by a session or a
// request, the system proxy of the environment, QEL_CONNECT_TO, and the CONNECT tunnel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/net/socket.h"
#include "platform/windef.h"

namespace qel::platform::net {

struct endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// A proxy name as WinHttpOpen and WINHTTP_PROXY_INFO take it: "host[:port]", "http://host[:port]"
// or a list "http=host:port;https=host:port" (the entry for the URL's scheme). nothing for an
// empty name; false (12029, checked at send time) for "https://" or "socks" proxies.
bool parse_proxy_name(const std::string& name, bool secure_url, std::optional<endpoint>& proxy);

// The proxy of the environment for a URL: https_proxy (HTTPS_PROXY) for https URLs, http_proxy
// (HTTP_PROXY) for http, unless no_proxy (NO_PROXY) names the host: "*", the host itself, or a
// domain it lies in ("example.com" and ".example.com" both cover "a.example.com").
bool system_proxy(bool secure_url, const std::string& host, std::optional<endpoint>& proxy);

// QEL_CONNECT_TO ("host:port:addr:port[,...]"): the address to connect to instead of host:port;
// an empty addr or port keeps that part.
endpoint connect_target(const endpoint& wanted);

// Sends CONNECT host:port (with "Proxy-Authorization: Basic" when credentials are given) and
// reads the proxy's answer. 12015 for 407, 12029 for another refusal.
bool open_tunnel(channel& proxy, const endpoint& target, const std::string& basic_credentials);

// "user:password" in base64.
std::string basic_token(const std::string& user, const std::string& password);

}  // namespace qel::platform::net
