// The roles of the second process of the local RPC tests: the test executable started with
// QEL_RPC_TEST_ROLE runs its role before main and never reaches the tests. Reports are lines on
// descriptor 3.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/rpc/server.h"
#include "platform/rpc/testing/observe.h"
#include "platform/rpc/testing/raw_client.h"
#include "platform/rpc/testing/test_interface.h"
#include "platform/rpcdce.h"
#include "platform/rpcndr.h"

namespace qel::platform::rpc::testing {
namespace {

using std::chrono::steady_clock;

void report(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] auto written = ::write(3, text.data(), text.size());
}

[[noreturn]] void stay() {
  for (;;) ::pause();
}

RPC_BINDING_HANDLE bind_to(const std::string& endpoint, ULONG timeout_ms = 0) {
  std::wstring text = L"ncalrpc:[" + std::wstring(endpoint.begin(), endpoint.end()) + L"]";
  RPC_BINDING_HANDLE binding = nullptr;
  if (RpcBindingFromStringBindingW(text.data(), &binding) != RPC_S_OK) return nullptr;
  if (timeout_ms != 0) RpcBindingSetOption(binding, RPC_C_OPT_CALL_TIMEOUT, timeout_ms);
  return binding;
}

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Runs the rest of the role as account `uid` (its group the same number): false when it cannot.
bool become(const std::string& uid_text) {
  const uid_t uid = static_cast<uid_t>(std::stoul(uid_text));
  return ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// Args: endpoint, then a uid to call as ("-": this one), then the call's limit in ms (optional).
int call_who(const std::vector<std::string>& args) {
  if (args.size() > 1 && args[1] != "-" && !become(args[1])) return 90;
  RPC_BINDING_HANDLE binding = bind_to(args[0], args.size() > 2 ? std::stoul(args[2]) : 0);
  std::vector<rpc_arg> call_args(1);
  try {
    const LONG pid = RpcCallProcedure(binding, &kTestInterface, kWho, call_args);
    report("ok " + std::to_string(pid) + " " + std::to_string(call_args[0].number));
  } catch (const rpc_exception& failure) {
    report("status " + std::to_string(failure.status()));
  }
  return 0;
}

// Allows this process `count` descriptors and a few more.
void allow_descriptors(std::size_t count) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t wanted = count + 64;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) limit.rlim_max = wanted;  // root may raise it
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Opens `times` connections one after the other, each with an echo call that tells whether it
// was admitted (answered) or refused (a fault 1723 for the connection, then its end); held in
// `held`, or ended at once (its side, then the server's awaited) when `held` is null.
// "admitted <n> refused <m> other <k>".
std::string connect_and_count(const std::string& endpoint, std::size_t times,
                              std::vector<std::unique_ptr<raw_client>>* held) {
  std::size_t admitted = 0, refused = 0, other = 0;
  for (std::size_t i = 0; i < times; ++i) {
    auto raw = std::make_unique<raw_client>(wide(endpoint));
    raw->send(raw_client::call(kEcho, empty_echo_body(), 1));
    frame received;
    const auto outcome = raw->next(received);
    if (outcome == raw_client::outcome::frame && received.header.type == frame_type::reply)
      ++admitted;
    else if (outcome == raw_client::outcome::frame && raw_client::fault_status(received) == RPC_S_SERVER_TOO_BUSY)
      ++refused;
    else
      ++other;
    if (held != nullptr) {
      held->push_back(std::move(raw));
      continue;
    }
    raw->end_sending();
    while (raw->next(received) == raw_client::outcome::frame) {
    }
  }
  return "admitted " + std::to_string(admitted) + " refused " + std::to_string(refused) + " other " +
         std::to_string(other);
}

// Args: endpoint, count, then a uid to run as (optional). Opens that many connections one after
// the other and holds them (connect_and_count); reports "admitted <n> refused <m> other <k>".
int hold_connections(const std::vector<std::string>& args) {
  const std::size_t count = std::stoul(args[1]);
  allow_descriptors(count);
  if (args.size() > 2 && !become(args[2])) return 90;
  std::vector<std::unique_ptr<raw_client>> held;
  report(connect_and_count(args[0], count, &held));
  stay();
}

// Args: endpoint, count, body bytes. On each of `count` connections sends an echo call that
// announces one byte more than the body bytes it sends, so that none is ever whole, then counts
// the faults 1723 (refused for the budget of large frames: sent when the header came, before
// the body that followed could be taken). Reports "sent <faults>" and holds the connections.
int send_large_frames(const std::vector<std::string>& args) {
  const std::size_t count = std::stoul(args[1]);
  const std::uint32_t body = static_cast<std::uint32_t>(std::stoul(args[2]));
  const std::string chunk(1 << 20, '\0');
  std::vector<std::unique_ptr<raw_client>> held;
  for (std::size_t i = 0; i < count; ++i) {
    auto raw = std::make_unique<raw_client>(wide(args[0]));
    raw->send_all(raw_client::call_header(kEcho, body + 1, static_cast<std::uint32_t>(i + 1)));
    for (std::uint32_t sent = 0; sent < body;) {
      const std::uint32_t piece = std::min<std::uint32_t>(body - sent, static_cast<std::uint32_t>(chunk.size()));
      if (!raw->send_all(std::string_view(chunk).substr(0, piece))) break;
      sent += piece;
    }
    held.push_back(std::move(raw));
  }
  std::size_t faults = 0;
  for (auto& raw : held) {
    frame received;
    if (raw->next(received, 200) == raw_client::outcome::frame &&
        raw_client::fault_status(received) == RPC_S_SERVER_TOO_BUSY)
      ++faults;
  }
  report("sent " + std::to_string(faults));
  stay();
}

// Waits until the server has read every byte sent on the connections (their send queues are
// empty, or the server ended them), at most 20 s.
void wait_until_read(const std::vector<std::unique_ptr<raw_client>>& connections) {
  const auto give_up = steady_clock::now() + std::chrono::seconds(20);
  for (const auto& raw : connections) {
    for (int waiting = 1; steady_clock::now() < give_up;) {
      if (::ioctl(raw->fd(), SIOCOUTQ, &waiting) != 0 || waiting == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// The faults `status` that have come on the connection, read until `wanted` of them came in
// all (`seen` counts them over the connections) or 10 s passed; other frames are passed over.
void count_faults(raw_client& raw, RPC_STATUS status, std::size_t wanted, std::size_t& seen,
                  steady_clock::time_point give_up) {
  while (seen < wanted) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - steady_clock::now()).count();
    frame received;
    if (left <= 0 || raw.next(received, static_cast<int>(std::min<long long>(left, 50))) != raw_client::outcome::frame)
      return;
    if (raw_client::fault_status(received) == status) ++seen;
  }
}

// Args: endpoint, connections, calls per connection, procedure ("echo": 1 KiB in and back;
// "hold": a call that holds its serving thread until this process ends), what to read ("none";
// or the number of faults 1723 awaited over all connections), then a uid to run as (optional). Opens the connections
// and sends each one's calls at once, one after the other (a connection the server ends is replaced, its calls not sent
// yet going on the new one), waits until the server has read them all and reports "sent <calls> replaced
// <connections>"; when faults are awaited, reads them (from every connection in turn, 10 s in all) and reports "refused
// <faults>". Holds the connections.
int pipeline_calls(const std::vector<std::string>& args) {
  const std::size_t connections = std::stoul(args[1]), calls = std::stoul(args[2]);
  const bool hold = args[3] == "hold";
  if (args.size() > 5 && !become(args[5])) return 90;
  const std::string echo_calls_body = echo_body(1024, 'p');
  allow_descriptors(2 * connections);
  // A server that stops reading is seen too: a send waits at most a second, all of them 20 s.
  const timeval send_limit{1, 0};
  const auto give_up_sending = steady_clock::now() + std::chrono::seconds(20);
  const auto connect = [&] {
    auto raw = std::make_unique<raw_client>(wide(args[0]));
    ::setsockopt(raw->fd(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    return raw;
  };
  std::vector<std::unique_ptr<raw_client>> held;
  std::size_t replaced = 0, sent = 0;
  for (std::size_t i = 0; i < connections; ++i) {
    auto raw = connect();
    for (std::size_t call = 0; call < calls && steady_clock::now() < give_up_sending; ++call) {
      const auto id = static_cast<std::uint32_t>(call + 1);
      const std::string bytes =
          hold ? raw_client::call(kHold, le32(id), id) : raw_client::call(kEcho, echo_calls_body, id);
      if (!raw->send_all(bytes)) {
        raw = connect();  // ended by the server (or it took nothing for a second): a new one
        ++replaced;
        if (!raw->send_all(bytes)) continue;
      }
      ++sent;
    }
    held.push_back(std::move(raw));
  }
  wait_until_read(held);
  report("sent " + std::to_string(sent) + " replaced " + std::to_string(replaced));
  if (args[4] != "none") {
    const std::size_t wanted = std::stoul(args[4]);
    const auto give_up = steady_clock::now() + std::chrono::seconds(10);
    std::size_t seen = 0;
    while (seen < wanted && steady_clock::now() < give_up)
      for (auto& raw : held) count_faults(*raw, RPC_S_SERVER_TOO_BUSY, wanted, seen, give_up);
    report("refused " + std::to_string(seen));
  }
  stay();
}

// Args: endpoint, connections, body bytes, then a uid to run as (optional). On each connection
// sends the header of an echo call announcing one byte more than the body bytes it then sends,
// so that none is ever whole; waits until the server has read them all and reports
// "held <frames> refused <faults 1723>" (refused when their header came, or when their bytes
// came: no room in the budget). Holds the connections.
int hold_frames(const std::vector<std::string>& args) {
  const std::size_t connections = std::stoul(args[1]);
  const auto body = static_cast<std::uint32_t>(std::stoul(args[2]));
  allow_descriptors(connections);
  if (args.size() > 3 && !become(args[3])) return 90;
  const std::string bytes = raw_client::call_header(kEcho, body + 1) + std::string(body, 'h');
  std::vector<std::unique_ptr<raw_client>> held;
  for (std::size_t i = 0; i < connections; ++i) {
    auto raw = std::make_unique<raw_client>(wide(args[0]));
    raw->send_all(bytes);
    held.push_back(std::move(raw));
  }
  wait_until_read(held);
  std::size_t refused = 0;
  for (auto& raw : held) {
    frame received;
    if (raw->next(received, 0) == raw_client::outcome::frame &&
        raw_client::fault_status(received) == RPC_S_SERVER_TOO_BUSY)
      ++refused;
  }
  report("held " + std::to_string(connections - refused) + " refused " + std::to_string(refused));
  stay();
}

// Args: endpoint, ms between bytes. Drips a call frame (announcing a body of 1000 bytes, which
// never come whole in time) one byte at a time until the server ends the connection. Reports
// "closed <bytes sent> <ms since the first byte>", or "open" after 120 s.
int drip(const std::vector<std::string>& args) {
  const auto pause = std::chrono::milliseconds(std::stoul(args[1]));
  raw_client raw(wide(args[0]));
  const std::string frame = raw_client::call_header(kEcho, 1000) + std::string(1000, 'x');
  const auto first = steady_clock::now();
  for (std::size_t sent = 0; sent < frame.size() && steady_clock::now() - first < std::chrono::seconds(120);) {
    if (raw.closed_by_server() || !raw.send_all(frame.substr(sent, 1))) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - first).count();
      report("closed " + std::to_string(sent) + " " + std::to_string(ms));
      return 0;
    }
    ++sent;
    std::this_thread::sleep_for(pause);
  }
  report("open");
  return 0;
}

// Args: endpoint, most. Opens connections one after the other, each with a call that holds a
// serving thread until this process ends; after each, an echo over a binding of its own shows
// whether the server still finds a thread. Reports "refused <holds>" when the echo is refused
// for want of threads (1721), "held <most>" when it never was, or the echo's other failure.
int hold_calls(const std::vector<std::string>& args) {
  const std::size_t most = std::stoul(args[1]);
  std::vector<std::unique_ptr<raw_client>> held;
  for (std::size_t i = 0; i < most; ++i) {
    auto raw = std::make_unique<raw_client>(wide(args[0]));
    raw->send(raw_client::call(kHold, le32(static_cast<std::uint32_t>(i)), 1));
    held.push_back(std::move(raw));
    RPC_BINDING_HANDLE binding = bind_to(args[0], 10000);
    std::vector<rpc_arg> echo(6);
    RPC_STATUS status = RPC_S_OK;
    try {
      RpcCallProcedure(binding, &kTestInterface, kEcho, echo);
    } catch (const rpc_exception& failure) {
      status = failure.status();
    }
    RpcBindingFree(&binding);
    if (status == RPC_S_OUT_OF_RESOURCES) {
      report("refused " + std::to_string(i + 1));
      stay();
    }
    if (status != RPC_S_OK) {
      report("status " + std::to_string(status));
      stay();
    }
  }
  report("held " + std::to_string(most));
  stay();
}

// Args: endpoint, uid, threads. Serves the endpoint, then runs as that account with a process
// limit that allows it `threads` threads more than it has. Reports "status 0", then "idle" once
// connections have come and all of them have gone again (their calls done).
int serve_limited(const std::vector<std::string>& args) {
  const RPC_STATUS status = serve(wide(args[0]));
  if (status != RPC_S_OK) {
    report("status " + std::to_string(status));
    return 0;
  }
  if (!become(args[1])) return 90;
  const rlim_t allowed = entries_in("/proc/self/task") + std::stoul(args[2]);
  const rlimit limit{allowed, allowed};
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 91;
  report("status 0");
  while (live_server_connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  while (live_server_connections() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  report("idle");
  stay();
}

// Args: endpoint. Connects and closes at once, in a loop as fast as it can (non-blocking
// connects: one that finds the backlog full is tried again at once), until killed. Reports
// "looping" once a connect has gone through.
int connect_close(const std::vector<std::string>& args) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = LocalRpcEndpointPath(wide(args[0]));
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  for (bool reported = false;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (connected && !std::exchange(reported, true)) report("looping");
  }
}

int serve_or_register(const std::string& role, const std::vector<std::string>& args) {
  const std::wstring endpoint = args.empty() ? L"" : wide(args[0]);
  const RPC_STATUS status = serve(endpoint);
  if (status != RPC_S_OK || role == "serve") {
    report("status " + std::to_string(status));
    if (status != RPC_S_OK) return 0;
    stay();
  }
  RPC_BINDING_HANDLE binding = bind_to(args[0]);
  RPC_BINDING_VECTOR vector{1, {binding}};
  report("status " + std::to_string(RpcEpRegisterW(&kTestInterface, &vector, nullptr, nullptr)));
  stay();
}

int hold_context(const std::vector<std::string>& args) {
  RPC_BINDING_HANDLE binding = bind_to(args[0]);
  std::vector<rpc_arg> call_args(2);
  call_args[0].number = std::stoi(args[1]);
  try {
    RpcCallProcedure(binding, &kTestInterface, kConnect, call_args);
    report("ready");
  } catch (const rpc_exception& failure) {
    report("status " + std::to_string(failure.status()));
  }
  stay();
}

// Args: endpoint, cycles, connections to hold after them, then a uid to run as (optional).
// Connects, makes one echo call, ends its side and waits for the server's end, `cycles` times one
// after the other, and reports "cycled admitted <answered> refused <faults 1723> other <k>";
// once it gets SIGUSR1, opens and holds that many connections with an echo each and reports
// "held admitted <n> refused <m> other <k>".
int connect_cycles(const std::vector<std::string>& args) {
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &go, nullptr);
  if (args.size() > 3 && !become(args[3])) return 90;
  report("cycled " + connect_and_count(args[0], std::stoul(args[1]), nullptr));
  int signal = 0;
  ::sigwait(&go, &signal);
  std::vector<std::unique_ptr<raw_client>> held;
  report("held " + connect_and_count(args[0], std::stoul(args[2]), &held));
  stay();
}

// Args: endpoint, uid. Opens a context handle over a connection of its own, then, as that
// account, a further connection that joins it (the same process, another account) and calls on
// the handle there. Reports "refused <fault status>" when the join is refused for the
// connection itself, "served" when the call on the handle is answered, else "other".
int join_as(const std::vector<std::string>& args) {
  raw_client first(wide(args[0]));
  const std::uint64_t id = raw_connect(first, 5);
  if (id == 0 || !become(args[1])) return 90;
  raw_client joining(wide(args[0]));
  joining.send(raw_client::join(id));
  joining.send(raw_client::call(kUseContext, le64(id), 9));
  frame received;
  if (joining.next(received) != raw_client::outcome::frame) {
    report("other");
  } else if (received.header.call_id == 0) {
    report("refused " + std::to_string(raw_client::fault_status(received)));
  } else {
    report(received.header.type == frame_type::reply ? "served" : "other");
  }
  stay();
}

int run_role(const std::string& role, const std::vector<std::string>& args) {
  if (role == "serve" || role == "register") return serve_or_register(role, args);
  if (role == "call-who") return call_who(args);
  if (role == "hold-context") return hold_context(args);
  if (role == "hold-connections") return hold_connections(args);
  if (role == "send-large-frames") return send_large_frames(args);
  if (role == "drip") return drip(args);
  if (role == "hold-calls") return hold_calls(args);
  if (role == "serve-limited") return serve_limited(args);
  if (role == "connect-close") return connect_close(args);
  if (role == "pipeline-calls") return pipeline_calls(args);
  if (role == "hold-frames") return hold_frames(args);
  if (role == "connect-cycles") return connect_cycles(args);
  if (role == "join-as") return join_as(args);
  return 99;
}

const int kRole = [] {
  const char* role = std::getenv("QEL_RPC_TEST_ROLE");
  if (role == nullptr) return 0;
  std::vector<std::string> args;
  std::istringstream lines(std::getenv("QEL_RPC_TEST_ARGS") ? std::getenv("QEL_RPC_TEST_ARGS") : "");
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  ::_exit(run_role(role, args));
}();

}  // namespace
}  // namespace qel::platform::rpc::testing
