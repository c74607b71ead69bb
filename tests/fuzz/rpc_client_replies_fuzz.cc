// A local RPC client's reading of what its server answers: replies matched to calls by id,
// faults (of a call, of the connection), stray and late frames, frames no server sends, and the
// out parameters of every kind (strings, byte arrays and their counts, context handles made and
// closed). The server is a fake one in this process, on the layer's own kind of socket: on each
// new connection it waits for the client's three calls (ids 1, 2 and 3 on a new connection),
// then writes the input as its answer, in pieces whose sizes the input's first byte chooses, and
// ends the connection. The client makes two asynchronous calls and a synchronous one; all three
// must end, whatever came, and every context handle the replies made is freed.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/handleapi.h"
#include "platform/rpc/transport.h"
#include "platform/rpc/wire.h"
#include "platform/rpcasync.h"
#include "platform/rpcdce.h"
#include "platform/rpcndr.h"
#include "platform/synchapi.h"

namespace {

namespace p = qel::platform;
namespace rpc = qel::platform::rpc;
using kind = p::rpc_param_kind;

const p::rpc_context_type kHandle{"H", nullptr};
const p::rpc_param kOuts[] = {{kind::in_long}, {kind::out_narrow}, {kind::inout_long}, {kind::out_bytes, 2}};
const p::rpc_param kHandles[] = {{kind::out_context, 0, &kHandle}, {kind::inout_context, 0, &kHandle}};
const p::rpc_param kSmall[] = {{kind::inout_long}, {kind::out_narrow}, {kind::out_context, 0, &kHandle}};
const p::rpc_procedure kProcedures[] = {{kOuts, 4, nullptr}, {kHandles, 2, nullptr}, {kSmall, 3, nullptr}};
const p::rpc_interface kInterface{
    {{0x5a1e0f02, 0x0002, 0x4003, {0x80, 0x04, 0x00, 0x05, 0x00, 0x06, 0x00, 0x0b}}, {1, 0}}, kProcedures, 3};

constexpr const wchar_t* kEndpoint = L"fuzz_replies";
constexpr int kCalls = 3;

// The fake server: one thread, one connection at a time, answering with the bytes it is given.
class fake_server {
 public:
  bool start() {
    std::string folder = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/rpc_replies_XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) return false;
    ::setenv("QEL_RPC_DIR", folder.c_str(), 1);
    rpc::file_identity file;
    if (rpc::listen_endpoint(kEndpoint, listener_, file) != p::RPC_S_OK) return false;
    std::thread([this] { serve(); }).detach();
    return true;
  }

  void answer_next_with(std::string bytes) {
    std::lock_guard guard(lock_);
    answer_ = std::move(bytes);
  }

 private:
  void serve() {
    for (;;) {
      rpc::unique_fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.get() < 0) continue;
      std::string answer;
      {
        std::lock_guard guard(lock_);
        answer = answer_;
      }
      wait_for_calls(connection.get());
      write_in_pieces(connection.get(), answer);
      ::shutdown(connection.get(), SHUT_WR);
      char buffer[4096];
      pollfd entry{connection.get(), POLLIN, 0};
      while (::poll(&entry, 1, 2000) > 0 && ::recv(connection.get(), buffer, sizeof buffer, 0) > 0) {
      }
    }
  }

  static void wait_for_calls(int connection) {
    rpc::frame_parser calls;
    int seen = 0;
    char buffer[4096];
    pollfd entry{connection, POLLIN, 0};
    while (seen<kCalls&& ::poll(&entry, 1, 2000)> 0) {
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      calls.push(buffer, static_cast<std::size_t>(got));
      rpc::frame call;
      while (calls.next(call) == rpc::parse_status::frame) ++seen;
    }
  }

  // Pieces of 1 to 64 bytes as the first byte says (its low 6 bits + 1), the rest as one.
  static void write_in_pieces(int connection, const std::string& answer) {
    if (answer.empty()) return;
    const std::size_t piece = (static_cast<unsigned char>(answer[0]) & 0x3F) + 1;
    const bool whole = (static_cast<unsigned char>(answer[0]) & 0x40) != 0;
    for (std::size_t at = 1; at < answer.size();) {
      const std::size_t take = whole ? answer.size() - at : std::min(piece, answer.size() - at);
      if (::send(connection, answer.data() + at, take, MSG_NOSIGNAL) <= 0) return;
      at += take;
    }
  }

  rpc::unique_fd listener_;
  std::mutex lock_;
  std::string answer_;
};

fake_server* server() {
  static fake_server* made = [] {
    auto* started = new fake_server;  // its thread runs until the process ends
    return started->start() ? started : nullptr;
  }();
  return made;
}

void free_handle(void*& handle) {
  if (handle != nullptr) p::RpcSsDestroyClientContext(&handle);
}

// An asynchronous call; after the call has ended (it must: its server ends the connection) its
// outs are taken and its handles freed.
struct async_call {
  p::RPC_ASYNC_STATE state{};
  std::vector<p::rpc_arg> args;
  p::HANDLE done = nullptr;
  bool started = false;

  async_call(p::RPC_BINDING_HANDLE binding, p::ULONG procedure, std::size_t params) : args(params) {
    done = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
    p::RpcAsyncInitializeHandle(&state, sizeof state);
    state.NotificationType = p::RpcNotificationTypeEvent;
    state.u.hEvent = done;
    started = p::RpcAsyncCallProcedure(&state, binding, &kInterface, procedure, &args) == p::RPC_S_OK;
  }
  ~async_call() {
    if (started) {
      if (p::WaitForSingleObject(done, 10000) != p::WAIT_OBJECT_0) __builtin_trap();  // the call never ended
      p::LONG reply = 0;
      p::RpcAsyncCompleteCall(&state, &reply);
      for (auto& arg : args) free_handle(arg.context);
    }
    p::CloseHandle(done);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (server() == nullptr) __builtin_trap();
  server()->answer_next_with(std::string(reinterpret_cast<const char*>(data), size));
  std::wstring text = std::wstring(L"ncalrpc:[") + kEndpoint + L"]";
  p::RPC_BINDING_HANDLE binding = nullptr;
  if (p::RpcBindingFromStringBindingW(text.data(), &binding) != p::RPC_S_OK) __builtin_trap();
  {
    async_call outs(binding, 0, 4);
    async_call handles(binding, 1, 2);
    std::vector<p::rpc_arg> small(3);
    try {
      p::RpcCallProcedure(binding, &kInterface, 2, small);
    } catch (const p::rpc_exception&) {
    }
    free_handle(small[2].context);
  }
  p::RpcBindingFree(&binding);
  return 0;
}
