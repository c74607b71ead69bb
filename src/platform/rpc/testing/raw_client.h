// A client of local RPC that writes frames byte by byte as the test says, to show what the
// server does with frames that are broken or lie about their lengths.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/rpc/testing/test_interface.h"
#include "platform/rpc/wire.h"
#include "platform/rpcdce.h"

namespace qel::platform::rpc::testing {

inline std::string le32(std::uint32_t value) {
  std::string out;
  put_u32(out, value);
  return out;
}

inline void put_u32_at(std::string& bytes, std::size_t at, std::uint32_t value) { bytes.replace(at, 4, le32(value)); }

// The body of an echo of the test interface with empty text and data.
inline std::string empty_echo_body() { return le32(1) + std::string(1, '\0') + le32(0) + le32(0) + le32(0); }

// The body of an echo of the test interface with empty text and `count` bytes of data (its body
// is 17 bytes more, its reply's 19).
inline std::string echo_body(std::size_t count, char fill = 'd') {
  return le32(1) + std::string(1, '\0') + le32(static_cast<std::uint32_t>(count)) + std::string(count, fill) +
         le32(static_cast<std::uint32_t>(count)) + le32(0);
}

class raw_client {
 public:
  explicit raw_client(const std::wstring& endpoint) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = LocalRpcEndpointPath(endpoint);
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~raw_client() { ::close(fd_); }
  raw_client(const raw_client&) = delete;
  raw_client& operator=(const raw_client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void send(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Sends every byte, waiting for the server to take them; false when it has closed.
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  }
  void end_sending() { ::shutdown(fd_, SHUT_WR); }

  // A call frame of the test interface (or another) with the body as given.
  static std::string call(ULONG procedure, const std::string& body, std::uint32_t call_id = 1,
                          const RPC_SYNTAX_IDENTIFIER& interface_id = kTestInterface.id) {
    frame_header header;
    header.call_id = call_id;
    header.interface_id = interface_id;
    header.procedure = procedure;
    return encode_frame(header, body);
  }
  // The header of such a call announcing a body of `length` bytes, which is to follow.
  static std::string call_header(ULONG procedure, std::uint32_t length, std::uint32_t call_id = 1,
                                 const RPC_SYNTAX_IDENTIFIER& interface_id = kTestInterface.id) {
    std::string header = call(procedure, "", call_id, interface_id);
    put_u32_at(header, kHeaderBytes - 4, length);
    return header;
  }

  // The first frame of a connection that joins the client holding the context `id`, with the
  // body as given (the id's 8 bytes by default).
  static std::string join(std::uint64_t id) { return join_body(encode_join_body(id)); }
  static std::string join_body(const std::string& body) {
    frame_header header;
    header.type = frame_type::join;
    return encode_frame(header, body);
  }

  // The next frame from the server; nothing when it closed the connection (or the limit passed).
  enum class outcome { frame, closed, silent };
  outcome next(frame& received, int limit_ms = 10000) {
    for (;;) {
      if (parser_.next(received) == parse_status::frame) return outcome::frame;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, limit_ms) <= 0) return outcome::silent;
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return outcome::closed;
      parser_.push(buffer, static_cast<std::size_t>(got));
    }
  }

  // Whether the server has ended the connection, seen at once (without reading past any frame
  // that came before the end: those are read and dropped).
  bool closed_by_server() {
    for (;;) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 0) <= 0) return false;
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
      if (got < 0) return false;
    }
  }

  // The status of a fault frame; -1 for anything else.
  static long fault_status(const frame& received) {
    if (received.header.type != frame_type::fault || received.body.size() != 4) return -1;
    std::uint32_t value = 0;
    std::memcpy(&value, received.body.data(), 4);
    return static_cast<long>(value);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  frame_parser parser_;
};

inline std::string le64(std::uint64_t value) {
  return le32(static_cast<std::uint32_t>(value)) + le32(static_cast<std::uint32_t>(value >> 32));
}

// A Connect of the test interface on the raw connection: the context id the server gave (0 when
// none came back).
inline std::uint64_t raw_connect(raw_client& raw, LONG value, ULONG procedure = kConnect) {
  raw.send(raw_client::call(procedure, le32(static_cast<std::uint32_t>(value)), 7));
  frame reply;
  if (raw.next(reply) != raw_client::outcome::frame || reply.header.type != frame_type::reply ||
      reply.body.size() != 12)
    return 0;
  std::uint64_t id = 0;  // after the result's 4 bytes
  for (int i = 7; i >= 0; --i) id = id << 8 | static_cast<unsigned char>(reply.body[4 + static_cast<std::size_t>(i)]);
  return id;
}

// A call of a procedure taking one context id on the raw connection: 0 when answered, the
// fault's status, or -2 when nothing came back.
inline long raw_use(raw_client& raw, std::uint64_t id, ULONG procedure = kUseContext) {
  raw.send(raw_client::call(procedure, le64(id), 8));
  frame reply;
  if (raw.next(reply) != raw_client::outcome::frame) return -2;
  return reply.header.type == frame_type::reply ? 0 : raw_client::fault_status(reply);
}

}  // namespace qel::platform::rpc::testing
