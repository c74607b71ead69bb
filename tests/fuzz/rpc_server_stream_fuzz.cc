// A local RPC server's handling of what another process writes to its connections: frames
// split across reads, calls of every parameter kind, context handles made, used and closed,
// joins of further connections, cancels, and the run-down once a client's connections end.
// The server is this process's own, on a real socket. The input is a series of chunks, each
// one byte naming the connection (of three, opened when first named), two bytes of length and
// the bytes to write; in a chunk, "CTX!" and the 4 bytes after it become the 8-byte id of the
// latest context handle the server gave, so that uses, closes and joins can name real handles.
// After the last chunk every connection is closed: the server must end them all, with every
// handle closed or run down exactly once.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/rpc/server.h"
#include "platform/rpc/wire.h"
#include "platform/rpcdce.h"
#include "platform/rpcndr.h"

namespace {

namespace p = qel::platform;
namespace rpc = qel::platform::rpc;
using kind = p::rpc_param_kind;
using Clock = std::chrono::steady_clock;

// The handles the routines made and not yet closed or run down, by their tokens.
struct handles {
  std::mutex lock;
  std::set<void*> live;
};

handles& made_handles() {
  static auto* made = new handles;
  return *made;
}

void* make_handle() {
  auto* token = new int(0);
  std::lock_guard guard(made_handles().lock);
  made_handles().live.insert(token);
  return token;
}

// Closed by a routine or run down: a token that is not live (closed twice) is left alone, so
// that routines racing on one handle (as clients may make them) touch no freed memory.
void end_handle(void* token) {
  std::lock_guard guard(made_handles().lock);
  if (made_handles().live.erase(token) != 0) delete static_cast<int*>(token);
}

const p::rpc_context_type kHandleA{"A", end_handle};
const p::rpc_context_type kHandleB{"B", end_handle};

void Everything(p::rpc_server_call& call) {
  call.args[5].bytes = call.args[0].bytes;
  call.args[6].bytes = call.args[2].bytes;
  call.args[4].number = static_cast<p::LONG>(call.args[2].bytes.size());
  call.args[6].null = call.args[3].number == 0;
  if (call.args[6].null) call.args[4].number = 0;
}
void Make(p::rpc_server_call& call) { call.args[1].context = call.args[0].number == 0 ? nullptr : make_handle(); }
void Use(p::rpc_server_call& call) { call.result = call.args[0].context != nullptr; }
void Close(p::rpc_server_call& call) {
  end_handle(call.args[0].context);
  call.args[0].context = nullptr;
}
void Raw(p::rpc_server_call& call) { call.result = static_cast<p::LONG>(call.args[0].bytes.size()); }
void MakeBeside(p::rpc_server_call& call) { call.args[2].context = make_handle(); }
void Fail(p::rpc_server_call&) { throw p::rpc_exception(p::RPC_S_CALL_FAILED); }

const p::rpc_param kEverything[] = {{kind::in_narrow},  {kind::in_wide},    {kind::in_bytes, 3}, {kind::in_long},
                                    {kind::inout_long}, {kind::out_narrow}, {kind::out_bytes, 4}};
const p::rpc_param kMake[] = {{kind::in_long}, {kind::out_context, 0, &kHandleA}};
const p::rpc_param kUse[] = {{kind::in_context, 0, &kHandleA}};
const p::rpc_param kClose[] = {{kind::inout_context, 0, &kHandleA}};
const p::rpc_param kRaw[] = {{kind::in_raw}};
const p::rpc_param kMakeBeside[] = {
    {kind::in_context, 0, &kHandleA}, {kind::in_long}, {kind::out_context, 0, &kHandleB}};
const p::rpc_param kNone[] = {{kind::in_long}};
const p::rpc_procedure kProcedures[] = {
    {kEverything, 7, Everything}, {kMake, 2, Make}, {kUse, 1, Use}, {kClose, 1, Close}, {kRaw, 1, Raw},
    {kMakeBeside, 3, MakeBeside}, {kNone, 1, Fail}};
const p::rpc_interface kInterface{
    {{0x5a1e0f01, 0x0002, 0x4003, {0x80, 0x04, 0x00, 0x05, 0x00, 0x06, 0x00, 0x0a}}, {1, 0}}, kProcedures, 7};

constexpr const wchar_t* kEndpoint = L"fuzz_stream";
constexpr std::size_t kConnections = 3;

// The endpoint, served once per process in a folder of its own.
bool serving() {
  static const bool served = [] {
    std::string folder = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/rpc_stream_XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) return false;
    ::setenv("QEL_RPC_DIR", folder.c_str(), 1);
    std::wstring protseq = L"ncalrpc", name = kEndpoint;
    return p::RpcServerRegisterIf(const_cast<p::rpc_interface*>(&kInterface), nullptr, nullptr) == p::RPC_S_OK &&
           p::RpcServerUseProtseqEpW(protseq.data(), 10, name.data(), nullptr) == p::RPC_S_OK;
  }();
  return served;
}

int connect_to_endpoint() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = p::LocalRpcEndpointPath(kEndpoint);
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{1, 0};  // the server reads everything until it ends a connection
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// The connections of one input and what the server answered on them.
struct client_side {
  std::array<int, kConnections> fds{-1, -1, -1};
  std::array<rpc::frame_parser, kConnections> answers;
  std::uint64_t latest_handle = 0;

  // Reads what has come, waiting up to `wait_ms` for the first bytes; notes handles made.
  void read_answers(int wait_ms) {
    for (std::size_t i = 0; i < kConnections; ++i) {
      if (fds[i] < 0) continue;
      pollfd entry{fds[i], POLLIN, 0};
      while (::poll(&entry, 1, wait_ms) > 0) {
        char buffer[65536];
        const ssize_t got = ::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) break;
        answers[i].push(buffer, static_cast<std::size_t>(got));
        wait_ms = 0;
      }
      rpc::frame answer;
      while (answers[i].next(answer) == rpc::parse_status::frame)
        if (answer.header.type == rpc::frame_type::reply && answer.body.size() == 12)  // a result and a handle
          std::memcpy(&latest_handle, answer.body.data() + 4, 8);
    }
  }

  void write(std::size_t connection, std::string bytes) {
    if (fds[connection] < 0) fds[connection] = connect_to_endpoint();
    if (fds[connection] < 0) return;
    for (std::size_t at = 0; (at = bytes.find("CTX!", at)) != std::string::npos && at + 8 <= bytes.size();) {
      read_answers(5);  // the handle named may be in an answer still on its way
      std::memcpy(bytes.data() + at, &latest_handle, 8);
      at += 8;
    }
    (void)!::send(fds[connection], bytes.data(), bytes.size(), MSG_NOSIGNAL);
    read_answers(0);
  }

  // Closes every connection, after the server has ended or answered it.
  void close_all() {
    for (std::size_t i = 0; i < kConnections; ++i) {
      if (fds[i] < 0) continue;
      ::shutdown(fds[i], SHUT_WR);
      pollfd entry{fds[i], POLLIN, 0};
      char buffer[65536];
      while (::poll(&entry, 1, 2000) > 0 && ::recv(fds[i], buffer, sizeof buffer, 0) > 0) {
      }
      ::close(fds[i]);
    }
  }
};

// The server has ended every connection and every handle is closed or run down.
void expect_everything_ended() {
  const auto give_up = Clock::now() + std::chrono::seconds(5);
  while (rpc::live_server_connections() != 0 || rpc::live_server_contexts() != 0) {
    if (Clock::now() > give_up) __builtin_trap();
    std::this_thread::yield();
  }
  std::lock_guard guard(made_handles().lock);
  if (!made_handles().live.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!serving()) __builtin_trap();
  client_side client;
  for (std::size_t at = 0; at + 3 <= size;) {
    const std::size_t connection = data[at] % kConnections;
    const std::size_t length = std::min<std::size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    client.write(connection, std::string(reinterpret_cast<const char*>(data) + at + 3, length));
    at += 3 + length;
  }
  client.close_all();
  expect_everything_ended();
  return 0;
}
