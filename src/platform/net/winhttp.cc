// The WinHTTP-named calls: handle objects, connecting, sending and receiving.
#include "platform/winhttp.h"

#include <algorithm>

#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/net/objects.h"
#include "platform/unicode.h"

namespace qel::platform {
namespace {

using net::connect_object;
using net::internet_object;
using net::request_object;
using net::session_object;

using platform::detail::fail_with;

// A length of -1, the default, means the text ends at its terminator; otherwise exactly that many
// characters are taken. Null gives an empty string, so optional arguments need no check by the
// caller.
std::string narrow(LPCWSTR text, DWORD length = static_cast<DWORD>(-1)) {
  if (text == nullptr) return {};
  return unicode::wide_to_utf8(length == static_cast<DWORD>(-1) ? std::wstring_view(text)
                                                                : std::wstring_view(text, length));
}

template <typename T>
std::shared_ptr<T> object_of(HINTERNET handle) {
  return detail::lookup_as<T>(handle);
}

// These verbs announce a Content-Length even when the body is empty; the comparison is
// case-sensitive.
bool method_sends_body(const std::string& verb) { return verb == "POST" || verb == "PUT" || verb == "PATCH"; }

// The proxy for this request's URL, or nothing for a direct connection.
bool choose_proxy(const request_object& request, std::optional<net::endpoint>& proxy) {
  // A proxy set on the request wins over the one from the session.
  const net::proxy_choice choice = request.proxy.value_or(request.connection->session->proxy);
  switch (choice.access_type) {
    case WINHTTP_ACCESS_TYPE_NO_PROXY:
      proxy.reset();
      return true;
    case WINHTTP_ACCESS_TYPE_NAMED_PROXY:
      return net::parse_proxy_name(choice.name, request.secure, proxy);
    default:  // DEFAULT and AUTOMATIC: the environment's proxy
      return net::system_proxy(request.secure, request.host_for_names(), proxy);
  }
}

std::string authority_of(const request_object& request) {
  std::string host = request.host_for_names();
  // host_for_names() has removed the brackets of an IPv6 address; a colon shows that it is one,
  // and they are put back so that the port stays distinguishable.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const INTERNET_PORT port = request.effective_port();
  // The scheme's own port is left out: a secure request on 443 gives just the host, on 8443 it
  // gives "host:8443".
  if (port != (request.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT))
    host += ":" + std::to_string(port);
  return host;
}

std::string request_head(const request_object& request, const net::header_list& extra, bool via_proxy,
                         DWORD total_length) {
  // A plain proxy learns the server from the absolute target. A secure request runs inside the
  // tunnel, so its head looks the same as on a direct connection and carries no proxy credentials.
  std::string target = request.object;
  if (via_proxy && !request.secure) target = "http://" + authority_of(request) + target;  // absolute form
  std::string head = request.verb + " " + target + (request.http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  net::header_list lines;
  lines.set("Host", authority_of(request));
  if (!request.connection->session->agent.empty()) lines.set("User-Agent", request.connection->session->agent);
  if (!request.server_basic.empty()) lines.set("Authorization", "Basic " + request.server_basic);
  if (via_proxy && !request.secure && !request.proxy_basic.empty())
    lines.set("Proxy-Authorization", "Basic " + request.proxy_basic);
  // The caller's headers are applied after the defaults above, and before the length check below,
  // so that a Content-Length or Transfer-Encoding of the caller's suppresses the computed one.
  for (const auto& [name, value] : extra.entries()) lines.set(name, value);
  // A GET without a body gets no length line, while a POST without one gets "Content-Length: 0".
  if (!lines.find("Content-Length") && !lines.find("Transfer-Encoding") &&
      (total_length > 0 || method_sends_body(request.verb)))
    lines.set("Content-Length", std::to_string(total_length));
  for (const auto& [name, value] : lines.entries()) head += name + ": " + value + "\r\n";
  return head + "\r\n";
}

// TCP to the server or the proxy, the tunnel, the handshake. Leaves request.wire set.
bool open_wire(request_object& request, const std::optional<net::endpoint>& proxy) {
  // Fails if the request was already aborted, so a closed handle does not start a new connection.
  if (!request.make_socket()) return false;
  // Set before connecting because the TLS handshake waits with the socket's receive limit.
  request.socket->set_timeouts(request.limits.send_ms, request.limits.receive_ms);
  const net::endpoint server{request.connection->server, request.effective_port()};
  const net::endpoint first_hop = net::connect_target(proxy.value_or(server));
  if (!request.socket->connect(first_hop.host, first_hop.port, request.limits.connect_ms)) return false;
  request.wire = request.socket.get();
  if (!request.secure) return true;
  // The tunnel is negotiated in plain text on the bare socket, before any TLS byte. The proxy
  // credentials are used here because request_head leaves them out for secure requests.
  if (proxy && !net::open_tunnel(*request.socket, server, request.proxy_basic)) return false;
  request.tls = std::make_unique<net::tls_channel>(*request.socket);
  net::tls_options options;
  // The name without brackets, since the address check in the handshake does not recognise a
  // bracketed one.
  options.server_name = request.host_for_names();
  options.protocols = request.connection->session->protocols;
  options.security_flags = request.security_flags;
  options.check_revocation = request.revocation;
  if (!request.tls->handshake(options)) return false;
  request.certificate = request.tls->peer_certificate();
  // From here on the head, the body and the response go through TLS instead of the bare socket.
  request.wire = request.tls.get();
  return true;
}

}  // namespace

namespace net {

// Locking each weak pointer keeps the request alive during its abort; requests that are already
// gone are skipped.
void connect_object::abort() noexcept {
  std::lock_guard guard(lock_);
  for (auto& weak : requests_)
    if (auto request = weak.lock()) request->abort();
}

// The list holds weak pointers because each request owns its connection; strong ones would form a
// cycle that is never freed. Expired entries are dropped on every insertion, so the list does not
// grow with finished requests.
void connect_object::add_request(const std::shared_ptr<request_object>& request) {
  std::lock_guard guard(lock_);
  std::erase_if(requests_, [](const auto& weak) { return weak.expired(); });
  requests_.push_back(request);
}

// Shares abort_lock_ with make_socket(), which leaves no gap between them: an abort that comes
// first is seen there through aborted_, and one that comes later finds the socket and shuts it
// down. The flag is not reset here.
void request_object::abort() noexcept {
  std::lock_guard guard(abort_lock_);
  aborted_ = true;
  if (socket) socket->abort();
}

bool request_object::make_socket() {
  std::lock_guard guard(abort_lock_);
  if (aborted_) return fail_with(ERROR_WINHTTP_OPERATION_CANCELLED);
  socket = std::make_unique<tcp_socket>();
  return true;
}

// The site name, when set, replaces the server in the Host line, the proxy choice and the
// certificate check, while open_wire still connects to connection->server. Brackets around an IPv6
// address are removed.
std::string request_object::host_for_names() const {
  std::string host = site_name.empty() ? connection->server : site_name;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// INTERNET_DEFAULT_PORT means that the caller named no port, so the scheme decides: 443 when
// secure, otherwise 80.
INTERNET_PORT request_object::effective_port() const {
  if (connection->port != INTERNET_DEFAULT_PORT) return connection->port;
  return secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
}

}  // namespace net

// Opens no connection; it only checks the arguments and stores the agent and proxy for later
// requests. Of the access types, only a named proxy requires a proxy string.
HINTERNET WinHttpOpen(LPCWSTR agent, DWORD access_type, LPCWSTR proxy, LPCWSTR /*bypass*/, DWORD flags) {
  if (flags != 0) return fail_with(ERROR_INVALID_PARAMETER), nullptr;
  if (access_type != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY && access_type != WINHTTP_ACCESS_TYPE_NO_PROXY &&
      access_type != WINHTTP_ACCESS_TYPE_NAMED_PROXY && access_type != WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY)
    return fail_with(ERROR_INVALID_PARAMETER), nullptr;
  if (access_type == WINHTTP_ACCESS_TYPE_NAMED_PROXY && (proxy == nullptr || *proxy == L'\0'))
    return fail_with(ERROR_INVALID_PARAMETER), nullptr;
  auto session = std::make_shared<session_object>();
  session->agent = narrow(agent);
  session->proxy = {access_type, narrow(proxy)};
  return detail::insert_handle(std::move(session));
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
  // Holding the object here keeps it alive after its handle is removed, so that abort() can still
  // run on it.
  auto object = object_of<internet_object>(handle);
  if (!object || !detail::remove_handle(handle)) return fail_with(ERROR_INVALID_HANDLE);
  object->abort();  // a call still running on it keeps the object until it returns
  return TRUE;
}

// Limits are copied from session to connection to request when each is created, so a change here
// does not reach children that already exist. Values down to -1 are accepted, and the socket
// treats 0 and negative ones as no limit.
BOOL WinHttpSetTimeouts(HINTERNET handle, int /*resolve_ms*/, int connect_ms, int send_ms, int receive_ms) {
  if (connect_ms < -1 || send_ms < -1 || receive_ms < -1) return fail_with(ERROR_INVALID_PARAMETER);
  const net::timeouts limits{connect_ms, send_ms, receive_ms};
  auto object = object_of<internet_object>(handle);
  if (!object) return FALSE;
  if (auto session = std::dynamic_pointer_cast<session_object>(object))
    session->limits = limits;
  else if (auto connection = std::dynamic_pointer_cast<connect_object>(object))
    connection->limits = limits;
  else if (auto request = std::dynamic_pointer_cast<request_object>(object)) {
    request->limits = limits;
    // The socket has its own copy of the send and receive limits, so an open one must be updated
    // too. Before sending there is no socket, and open_wire passes the limits on.
    if (request->socket) request->socket->set_timeouts(send_ms, receive_ms);
  }
  return TRUE;
}

// Touches no network: the server is resolved and connected when a request is sent. The connection
// shares ownership of its session, so closing the session's handle does not destroy the session
// under it.
HINTERNET WinHttpConnect(HINTERNET session_handle, LPCWSTR server, INTERNET_PORT port, DWORD reserved) {
  auto session = object_of<session_object>(session_handle);
  if (!session) return nullptr;
  if (server == nullptr || *server == L'\0' || reserved != 0) return fail_with(ERROR_INVALID_PARAMETER), nullptr;
  auto connection = std::make_shared<connect_object>();
  connection->session = session;
  connection->server = narrow(server);
  // Kept as given, even INTERNET_DEFAULT_PORT, because whether the request is secure is not known
  // until it is opened.
  connection->port = port;
  connection->limits = session->limits;
  return detail::insert_handle(std::move(connection));
}

HINTERNET WinHttpOpenRequest(HINTERNET connect, LPCWSTR verb, LPCWSTR object, LPCWSTR version, LPCWSTR referrer,
                             LPCWSTR* accept_types, DWORD flags) {
  auto connection = object_of<connect_object>(connect);
  if (!connection) return nullptr;
  const std::string version_text = narrow(version);
  // Referrers, accept types and other flags are refused rather than ignored. An empty version is
  // allowed and leads to HTTP/1.1.
  if ((flags & ~(WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_SECURE)) != 0 || referrer != nullptr ||
      (accept_types != nullptr && *accept_types != nullptr) ||
      (!version_text.empty() && version_text != "HTTP/1.0" && version_text != "HTTP/1.1"))
    return fail_with(ERROR_INVALID_PARAMETER), nullptr;
  auto request = std::make_shared<request_object>();
  request->connection = connection;
  request->verb = verb == nullptr || *verb == L'\0' ? "GET" : narrow(verb);
  request->object = object == nullptr || *object == L'\0' ? "/" : narrow(object);
  // A relative target ("V1/PD/1f") goes on the wire in origin form, with its leading '/'.
  if (request->object.front() != '/' && request->object != "*" && request->object.find("://") == std::string::npos)
    request->object.insert(0, 1, '/');
  // Target and verb are copied as they are into the request line, where a space or line break
  // would end them early.
  if (request->object.find_first_of(" \r\n") != std::string::npos) return fail_with(ERROR_WINHTTP_INVALID_URL), nullptr;
  if (request->verb.find_first_of(" \r\n") != std::string::npos) return fail_with(ERROR_INVALID_PARAMETER), nullptr;
  request->secure = (flags & WINHTTP_FLAG_SECURE) != 0;
  request->http10 = version_text == "HTTP/1.0";
  request->limits = connection->limits;
  // Registered before the handle is made, because the next line moves the pointer away.
  // Registration is what lets an abort of the connection reach this request.
  connection->add_request(request);
  return detail::insert_handle(std::move(request));
}

BOOL WinHttpAddRequestHeaders(HINTERNET handle, LPCWSTR headers, DWORD length, DWORD modifiers) {
  auto request = object_of<request_object>(handle);
  if (!request) return FALSE;
  if (headers == nullptr) return fail_with(ERROR_INVALID_PARAMETER);
  // The head is built from these headers when the request is sent, so a later addition could have
  // no effect.
  if (request->state != request_object::phase::opened) return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (modifiers == 0) modifiers = WINHTTP_ADDREQ_FLAG_ADD;
  return request->headers.add_lines(narrow(headers, length), modifiers) ? TRUE : FALSE;
}

BOOL WinHttpSetCredentials(HINTERNET handle, DWORD target, DWORD scheme, LPCWSTR user, LPCWSTR password,
                           LPVOID /*params*/) {
  auto request = object_of<request_object>(handle);
  if (!request) return FALSE;
  if (target != WINHTTP_AUTH_TARGET_SERVER && target != WINHTTP_AUTH_TARGET_PROXY)
    return fail_with(ERROR_INVALID_PARAMETER);
  // Challenge-response schemes need the system's security packages, which Linux does not have.
  if (scheme != WINHTTP_AUTH_SCHEME_BASIC) return fail_with(ERROR_NOT_SUPPORTED);
  // A later call for the same target replaces the token. The server token goes into the
  // Authorization line; the proxy token goes into the head of a plain request or into the tunnel
  // set-up of a secure one.
  const std::string token = net::basic_token(narrow(user), narrow(password));
  (target == WINHTTP_AUTH_TARGET_SERVER ? request->server_basic : request->proxy_basic) = token;
  return TRUE;
}

// Allowed only in the opened phase. It picks the proxy, opens the wire, then writes the head and
// the optional first part of the body; any failure before the end leaves the phase at opened.
BOOL WinHttpSendRequest(HINTERNET handle, LPCWSTR headers, DWORD headers_length, LPVOID optional, DWORD optional_length,
                        DWORD total_length, DWORD_PTR /*context*/) {
  auto request = object_of<request_object>(handle);
  if (!request) return FALSE;
  if (request->state != request_object::phase::opened) return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // A copy, so headers passed to this call do not stay on the request handle.
  net::header_list extra = request->headers;
  if (headers != nullptr &&
      !extra.add_lines(narrow(headers, headers_length), WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
    return FALSE;
  std::optional<net::endpoint> proxy;
  if (!choose_proxy(*request, proxy)) return FALSE;
  if (!open_wire(*request, proxy)) return FALSE;
  request->writer = std::make_unique<net::buffered_writer>(*request->wire);
  // The announced length covers at least the optional data: total 0 with 10 optional bytes
  // announces 10. Total 100 with 10 optional bytes announces 100, and the other 90 are expected
  // through WinHttpWriteData.
  const std::string head = request_head(*request, extra, proxy.has_value(), std::max(total_length, optional_length));
  if (!request->writer->write(reinterpret_cast<const std::uint8_t*>(head.data()), head.size())) return FALSE;
  if (optional != nullptr && optional_length > 0 &&
      !request->writer->write(static_cast<const std::uint8_t*>(optional), optional_length))
    return FALSE;
  request->state = request_object::phase::sent;
  return TRUE;
}

BOOL WinHttpWriteData(HINTERNET handle, LPCVOID buffer, DWORD length, LPDWORD written) {
  auto request = object_of<request_object>(handle);
  if (!request) return FALSE;
  if (request->state != request_object::phase::sent) return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (buffer == nullptr && length > 0) return fail_with(ERROR_INVALID_PARAMETER);
  // The writer takes the whole block or fails, so on success the count reported is the full
  // length. A zero length succeeds without touching the writer.
  if (length > 0 && !request->writer->write(static_cast<const std::uint8_t*>(buffer), length)) return FALSE;
  if (written != nullptr) *written = length;
  return TRUE;
}

BOOL WinHttpReceiveResponse(HINTERNET handle, LPVOID reserved) {
  auto request = object_of<request_object>(handle);
  if (!request) return FALSE;
  if (reserved != nullptr) return fail_with(ERROR_INVALID_PARAMETER);
  if (request->state != request_object::phase::sent) return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // Must come before reading: a server waiting for bytes still held in the writer would not
  // answer.
  if (!request->writer->flush()) return FALSE;
  request->reader = std::make_unique<net::response_reader>(*request->wire);
  // The reader is told about HEAD because such a response may announce a length but carries no
  // body.
  if (!request->reader->read_head(request->verb == "HEAD")) return FALSE;
  request->state = request_object::phase::received;
  return TRUE;
}

BOOL WinHttpQueryDataAvailable(HINTERNET handle, LPDWORD available) {
  auto request = object_of<request_object>(handle);
  if (!request) return FALSE;
  if (request->state != request_object::phase::received) return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // A negative count is a failure and leaves *available unchanged.
  const long ready = request->reader->available();
  if (ready < 0) return FALSE;
  if (available != nullptr) *available = static_cast<DWORD>(ready);
  return TRUE;
}

BOOL WinHttpReadData(HINTERNET handle, LPVOID buffer, DWORD length, LPDWORD read) {
  auto request = object_of<request_object>(handle);
  if (!request) return FALSE;
  if (request->state != request_object::phase::received) return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (buffer == nullptr && length > 0) return fail_with(ERROR_INVALID_PARAMETER);
  DWORD total = 0;
  while (total < length) {  // as on Windows, a read fills the buffer unless the body ends
    // Each call continues behind what has arrived: with length 1000, a first read of 600 leaves
    // 400 for the next. A failure returns FALSE and does not report the bytes already copied.
    const long got = request->reader->read(static_cast<std::uint8_t*>(buffer) + total, length - total);
    if (got < 0) return FALSE;
    if (got == 0) break;
    total += static_cast<DWORD>(got);
  }
  // Fewer bytes than asked, or 0, mean that the body has ended.
  if (read != nullptr) *read = total;
  return TRUE;
}

}  // namespace qel::platform
