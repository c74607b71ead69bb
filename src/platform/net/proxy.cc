/*
 * Decides where a request's bytes go and prepares the way through a proxy. A proxy comes from an
 * explicit name or from the environment, and both end in parse_proxy_name, which yields an
 * endpoint, no proxy, or an error. Success with an empty optional means a direct connection, so
 * callers must look at both the return value and the optional. connect_target can then swap the
 * address to dial, and open_tunnel asks a connected proxy for a path to the target. Settings are
 * looked up on each call and nothing is cached here.
 */
#include "platform/net/proxy.h"

#include <openssl/evp.h>

#include <charconv>
#include <vector>

#include "platform/config.h"
#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/net/http_wire.h"
#include "platform/winhttp.h"

namespace qel::platform::net {
namespace {

using platform::detail::fail_with;

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part. Callers
// have to skip the empty ones themselves.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool parse_port(const std::string& text, std::uint16_t& port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits for a number from 1 to 65535, so "", "80x", "0" and "65536"
  // fail. The port is left untouched on failure.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// "host[:port]" with a bracketed IPv6 host allowed; the port defaults to 80.
bool parse_host_port(std::string text, endpoint& out) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  out.port = 80;
  const auto close = text.rfind(']');
  const auto colon = text.rfind(':');
  // A colon counts as the port separator only after the closing bracket. "[::1]:8080" gives port
  // 8080, while "[::1]" keeps 80 because its last colon lies inside the brackets.
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    if (!parse_port(text.substr(colon + 1), out.port)) return false;
    text.resize(colon);
  }
  out.host = text;
  return !out.host.empty();
}

std::optional<std::string> environment(const char* lower_name, const char* upper_name) {
  // The lower-case name wins when both are set.
  if (auto value = config::setting(lower_name)) return value;
  return config::setting(upper_name);
}

bool bypassed(const std::string& host, const std::string& no_proxy) {
  const std::string name = lower(host);
  for (std::string entry : split(no_proxy, ',')) {
    while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    entry = lower(entry);
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    // Cuts a port only when there is a single colon and no bracket: "example.com:8080" becomes
    // "example.com", but "::1" stays whole.
    if (const auto colon = entry.rfind(':');
        colon != std::string::npos && entry.find(']') == std::string::npos && entry.find(':') == colon)
      entry.resize(colon);  // a port in an entry is not compared
    if (entry.empty()) continue;
    if (name == entry) return true;
    // The character before the suffix must be a dot. For "a.example.com" and "example.com" that is
    // index 13 - 11 - 1 = 1, a dot; "notexample.com" has a "t" there and does not match.
    if (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

}  // namespace

bool parse_proxy_name(const std::string& name, bool secure_url, std::optional<endpoint>& proxy) {
  proxy.reset();
  std::string chosen = name;
  // An equals sign marks the list form. With "http=a:1;https=b:2" an https URL gets "b:2". If a
  // scheme occurs twice the last entry wins, and if it is absent the result is no proxy.
  if (name.find('=') != std::string::npos) {
    chosen.clear();
    for (const std::string& entry : split(name, ';')) {
      const auto equals = entry.find('=');
      if (equals == std::string::npos) continue;
      if (lower(entry.substr(0, equals)) == (secure_url ? "https" : "http")) chosen = entry.substr(equals + 1);
    }
  }
  while (!chosen.empty() && chosen.front() == ' ') chosen.erase(0, 1);
  if (chosen.empty()) return true;
  // The prefix is empty without "://", so a bare "host:port" passes the check below and loses no
  // characters.
  const std::string prefix =
      lower(chosen.substr(0, chosen.find("://") == std::string::npos ? 0 : chosen.find("://") + 3));
  if (!prefix.empty() && prefix != "http://") return fail_with(ERROR_WINHTTP_CANNOT_CONNECT);
  endpoint parsed;
  if (!parse_host_port(chosen.substr(prefix.size()), parsed)) return fail_with(ERROR_WINHTTP_CANNOT_CONNECT);
  proxy = parsed;
  return true;
}

bool system_proxy(bool secure_url, const std::string& host, std::optional<endpoint>& proxy) {
  proxy.reset();
  const auto name = secure_url ? environment("https_proxy", "HTTPS_PROXY") : environment("http_proxy", "HTTP_PROXY");
  if (!name) return true;
  // The bypass list is consulted before the proxy name is parsed, so a malformed name does no harm
  // to a bypassed host.
  if (const auto no_proxy = environment("no_proxy", "NO_PROXY"); no_proxy && bypassed(host, *no_proxy)) return true;
  return parse_proxy_name(*name, secure_url, proxy);
}

endpoint connect_target(const endpoint& wanted) {
  const auto rules = config::setting("QEL_CONNECT_TO");
  if (!rules) return wanted;
  for (const std::string& rule : split(*rules, ',')) {
    // host:port:addr:port; an IPv6 addr would need brackets, which split(':') cannot see, so the
    // last field is the port and everything between is the address.
    const auto first = rule.find(':');
    const auto second = first == std::string::npos ? first : rule.find(':', first + 1);
    const auto last = rule.rfind(':');
    if (second == std::string::npos || last <= second) continue;
    std::uint16_t port = 0;
    if (lower(rule.substr(0, first)) != lower(wanted.host)) continue;
    if (!parse_port(rule.substr(first + 1, second - first - 1), port) || port != wanted.port) continue;
    endpoint target = wanted;
    const std::string address = rule.substr(second + 1, last - second - 1);
    if (!address.empty()) target.host = address;
    std::uint16_t new_port = 0;
    // An empty or invalid last field leaves the wanted port in place. The first matching rule ends
    // the search.
    if (parse_port(rule.substr(last + 1), new_port)) target.port = new_port;
    return target;
  }
  return wanted;
}

std::string basic_token(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a null.
  // Four bytes need 4 * 2 + 1 = 9; the resize then drops the null and leaves 8.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return encoded;
}

bool open_tunnel(channel& proxy, const endpoint& target, const std::string& basic_credentials) {
  // A bare IPv6 host needs brackets so that its colons are not confused with the port: "::1" and
  // 443 become "[::1]:443".
  const bool v6 = target.host.find(':') != std::string::npos && target.host.front() != '[';
  const std::string authority = (v6 ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
  std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  // The credentials must already be encoded, as basic_token returns them.
  if (!basic_credentials.empty()) head += "Proxy-Authorization: Basic " + basic_credentials + "\r\n";
  head += "\r\n";
  if (!proxy.write_all(reinterpret_cast<const std::uint8_t*>(head.data()), head.size())) return false;
  response_reader answer(proxy);
  if (!answer.read_head(true)) return false;
  if (answer.status == 407) return fail_with(ERROR_WINHTTP_LOGIN_FAILURE);
  if (answer.status < 200 || answer.status > 299) return fail_with(ERROR_WINHTTP_CANNOT_CONNECT);
  return true;
}

}  // namespace qel::platform::net
