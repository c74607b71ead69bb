// Local RPC beside a socketpair echo, in the same run:
// - round trip: a synchronous call of a test interface's echo procedure (0 B and 1 KiB sent and
//   the same bytes sent back) beside one thread echoing the same bytes over a socketpair (a
//   stream cannot carry an empty message: the 0 B echo moves one byte); blocks of calls taken in
//   turn, medians over all calls of each;
// - throughput: calls of 0 B per second from one caller and from N = min(8, cores this process
//   may run on) callers at once, each caller with its own binding (its own connection), rounds
//   taken in turn, medians; beside them N callers sharing one binding, and the echo's own
//   scaling with N pairs.
// - the bridge: a request between two endpoints of the RPC bridge (the owner's send to one
//   endpoint, 1 KiB in and the same 1 KiB back from a request handler behind the other endpoint)
//   beside the socketpair echo of the same bytes, blocks taken in turn, with the share of the
//   echo's round trips in which its two threads ran on one processor; then requests per second
//   from one caller and from N callers at once through the one endpoint.
// - two processes (`processes`, alone): calls of 0 B to 1 MiB in turn on one connection to a
//   second process beside a framed socketpair echo to it (rpc_bench_processes.cc).
// Except in the two-process form, server and client live in this process: the endpoint's
// listener, connection readers and workers are threads here, and the calls go through the
// socket as from another process. The RPC folder is a temporary one (QEL_RPC_DIR), removed at
// the end.
// Usage: rpc_bench [calls per block, default 2000] [blocks, default 10] [ms per throughput
// round, default 500] [throughput rounds, default 5] [bridge: the bridge's part only;
// processes: the two-process form, the first two numbers its rounds per block and blocks].
// Targets: median round trip at most 2 times the echo's (in the two-process form, at every
// size); N callers at least 0.5 * N times the calls per second of one. The bridge's request:
// median round trip at most 5 times the echo's; N callers at least 0.5 * N times one.
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "event_routing/client.h"
#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc_module_slot.h"
#include "median.h"
#include "platform/rpcdce.h"
#include "platform/rpcndr.h"
#include "rpc_bench_common.h"
#include "rpc_bench_processes.h"
#include "serialization/holders.h"

namespace {

using qel::bench::median;
using qel::bench::rpc::bind_endpoint;
using qel::bench::rpc::echo_caller;
using qel::bench::rpc::kBenchInterface;
using qel::bench::rpc::kEndpoint;
using qel::bench::rpc::p99;
using qel::bench::rpc::read_all;
using qel::bench::rpc::write_all;

namespace p = qel::platform;
using Clock = std::chrono::steady_clock;

// The temporary RPC folder, removed at exit, also when a failed call ends the run.
std::string& rpc_folder() {
  static std::string folder;
  return folder;
}

void remove_rpc_folder() {
  std::error_code ignored;
  if (!rpc_folder().empty()) std::filesystem::remove_all(rpc_folder(), ignored);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A socketpair with a thread echoing whatever arrives on the far end. It counts the round trips
// in which the echoing thread ran on the caller's processor: a thread woken on a processor that
// sleeps costs far more on a virtual machine than one woken beside its waker, so the echo's
// figure depends on where the scheduler puts the two threads.
class echo_pair {
 public:
  explicit echo_pair(std::size_t bytes) : sent_(std::max<std::size_t>(bytes, 1), 'x'), back_(sent_.size(), '\0') {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      std::perror("socketpair");
      std::exit(1);
    }
    near_ = ends[0];
    far_ = ends[1];
    echoer_ = std::thread([this] {
      char buffer[65536];
      for (;;) {
        const ssize_t got = ::read(far_, buffer, sizeof buffer);
        if (got <= 0) return;
        echo_cpu_.store(::sched_getcpu(), std::memory_order_relaxed);
        if (!write_all(far_, buffer, static_cast<std::size_t>(got))) return;
      }
    });
  }
  ~echo_pair() {
    ::shutdown(near_, SHUT_RDWR);
    echoer_.join();
    ::close(near_);
    ::close(far_);
  }
  echo_pair(const echo_pair&) = delete;
  echo_pair& operator=(const echo_pair&) = delete;

  void call() {
    if (!write_all(near_, sent_.data(), sent_.size()) || !read_all(near_, back_.data(), back_.size())) std::exit(1);
    ++calls_;
    if (::sched_getcpu() == echo_cpu_.load(std::memory_order_relaxed)) ++beside_;
  }
  // The share of round trips so far in which both threads ran on one processor.
  double beside_share() const { return calls_ == 0 ? 0 : static_cast<double>(beside_) / static_cast<double>(calls_); }

 private:
  std::string sent_;
  std::string back_;
  int near_ = -1;
  int far_ = -1;
  std::atomic<int> echo_cpu_{-1};
  std::size_t calls_ = 0;
  std::size_t beside_ = 0;
  std::thread echoer_;
};

// Each call's round trip in microseconds, appended.
template <typename Caller>
void time_calls(Caller& caller, std::size_t calls, std::vector<double>& times) {
  for (std::size_t i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    caller.call();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

struct round_trips {
  std::vector<double> rpc_us;
  std::vector<double> echo_us;
};

// Each caller warmed up (connections, threads), then blocks of calls of each taken in turn.
template <typename Call, typename Echo>
round_trips alternate_blocks(Call& call, Echo& echo, std::size_t calls, int blocks) {
  std::vector<double> discarded;
  time_calls(call, calls / 10 + 1, discarded);
  time_calls(echo, calls / 10 + 1, discarded);
  round_trips r;
  for (int block = 0; block < blocks; ++block) {
    if (block % 2 == 0) {
      time_calls(call, calls, r.rpc_us);
      time_calls(echo, calls, r.echo_us);
    } else {
      time_calls(echo, calls, r.echo_us);
      time_calls(call, calls, r.rpc_us);
    }
  }
  return r;
}

round_trips measure_round_trips(std::size_t bytes, std::size_t calls, int blocks) {
  p::RPC_BINDING_HANDLE binding = bind_endpoint();
  echo_caller rpc(binding, bytes);
  echo_pair echo(bytes);
  const round_trips r = alternate_blocks(rpc, echo, calls, blocks);
  p::RpcBindingFree(&binding);
  return r;
}

// Calls per second of `callers` threads calling as fast as they can for `duration`.
template <typename Make>
double calls_per_second(unsigned callers, std::chrono::milliseconds duration, Make make_caller) {
  std::vector<decltype(make_caller(0u))> made;
  for (unsigned i = 0; i < callers; ++i) made.push_back(make_caller(i));
  for (auto& caller : made) caller->call();  // warm
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::size_t> counts(callers, 0);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      std::size_t count = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        made[i]->call();
        ++count;
      }
      counts[i] = count;
    });
  }
  while (ready.load() < callers) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& thread : threads) thread.join();
  const double elapsed = seconds_since(start);
  std::size_t total = 0;
  for (const std::size_t count : counts) total += count;
  return static_cast<double>(total) / elapsed;
}

struct throughput {
  double one = 0;
  double many = 0;
  double shared = 0;
  double echo_one = 0;
  double echo_many = 0;
};

throughput measure_throughput(unsigned callers, std::chrono::milliseconds duration, int rounds) {
  std::vector<p::RPC_BINDING_HANDLE> bindings;
  for (unsigned i = 0; i < callers; ++i) bindings.push_back(bind_endpoint());
  auto own_binding = [&](unsigned i) { return std::make_unique<echo_caller>(bindings[i], 0); };
  auto one_binding = [&](unsigned) { return std::make_unique<echo_caller>(bindings[0], 0); };
  auto echo = [](unsigned) { return std::make_unique<echo_pair>(0); };
  std::vector<double> one, many, shared, echo_one, echo_many;
  for (int round = 0; round < rounds; ++round) {
    one.push_back(calls_per_second(1, duration, own_binding));
    many.push_back(calls_per_second(callers, duration, own_binding));
    shared.push_back(calls_per_second(callers, duration, one_binding));
    echo_one.push_back(calls_per_second(1, duration, echo));
    echo_many.push_back(calls_per_second(callers, duration, echo));
  }
  for (auto& binding : bindings) p::RpcBindingFree(&binding);
  return {median(one), median(many), median(shared), median(echo_one), median(echo_many)};
}

// ---- the bridge ----

namespace rpc = qel::event_routing::rpc;
namespace serialization = qel::serialization;

constexpr const char* kBridgePath = "bench.echo";
const rpc::endpoint_descr kServingEndpoint{L"rpc_bench_serving", rpc::plain, {}};

// Two endpoints of the bridge and a request handler behind the second, which answers with its
// input.
struct bridge {
  std::shared_ptr<rpc::IRpcEndpoint> sender;
  std::shared_ptr<rpc::IRpcEndpoint> served;
  std::shared_ptr<qel::tasklib::keep_registered> handler;

  bridge() {
    const auto trusted = [](std::uint32_t) { return true; };
    sender = rpc::GetRpcModule()->CreateEndpoint({L"rpc_bench_sender", rpc::plain, {}}, 0, 0, 0, trusted, {});
    served = rpc::GetRpcModule()->CreateEndpoint(kServingEndpoint, 0, 0, 0, trusted, {});
    served->AddAcceptedRequestOrSnoowballMask("bench.*");
    handler = qel::event_routing::RegisterRequestHandler(
        kBridgePath, 0,
        [](const std::string&, const serialization::const_holder_ptr& input, serialization::holder_ptr& output,
           serialization::holder_ptr&, const qel::event_routing::routing_parameters&) {
          output = std::const_pointer_cast<serialization::IDataHolder>(input);
          return true;
        },
        "rpc_bench");
  }
};

class bridge_caller {
 public:
  bridge_caller(rpc::IRpcEndpoint& sender, std::size_t bytes) : sender_(sender) {
    *serialization::make_data<std::string>(input_) = std::string(bytes, 'x');
    size_ = bytes;
  }

  void call() {
    serialization::holder_ptr output;
    serialization::holder_ptr error;
    if (!sender_.SendRequest(kServingEndpoint, 0, kBridgePath, input_, output, error, {})) {
      std::fprintf(stderr, "the bridge's request was not handled\n");
      std::exit(1);
    }
    const std::string* answer = serialization::data_cast<std::string>(output);
    if (answer == nullptr || answer->size() != size_) {
      std::fprintf(stderr, "the bridge's request answered the wrong data\n");
      std::exit(1);
    }
  }

 private:
  rpc::IRpcEndpoint& sender_;
  serialization::holder_ptr input_;
  std::size_t size_ = 0;
};

void measure_bridge(std::size_t calls, int blocks, unsigned callers, std::chrono::milliseconds duration, int rounds) {
  constexpr std::size_t kBytes = 1024;
  const bridge endpoints;
  bridge_caller request(*endpoints.sender, kBytes);
  echo_pair echo(kBytes);
  const round_trips r = alternate_blocks(request, echo, calls, blocks);
  const double call = median(r.rpc_us), echoed = median(r.echo_us);
  std::printf("\nthe bridge: a request between two endpoints, %zu B in and out, %d blocks of %zu calls\n\n", kBytes,
              blocks, calls);
  std::printf("| %-22s | %12s | %12s | %16s |\n", "", "request p50 µs", "echo p50 µs", "p50 vs echo");
  std::printf("|---|---|---|---|\n");
  std::printf("| %-22s | %12.1f | %12.1f | %8.2f (<= 5) |\n", "round trip", call, echoed, call / echoed);
  std::printf("\nthe echo's two threads ran on one processor in %.0f%% of its round trips\n",
              100 * echo.beside_share());

  auto own = [&](unsigned) { return std::make_unique<bridge_caller>(*endpoints.sender, kBytes); };
  std::vector<double> one, many;
  for (int round = 0; round < rounds; ++round) {
    one.push_back(calls_per_second(1, duration, own));
    many.push_back(calls_per_second(callers, duration, own));
  }
  std::printf("\n| %-22s | %12s | %12s | %16s |\n", "callers", "requests/s", "of one", "target");
  std::printf("|---|---|---|---|\n");
  std::printf("| %-22s | %12.0f | %12.2f | %16s |\n", "1", median(one), 1.0, "");
  char target[32];
  std::snprintf(target, sizeof target, ">= %.1f", 0.5 * callers);
  std::printf("| %-22s | %12.0f | %12.2f | %16s |\n", ("N = " + std::to_string(callers)).c_str(), median(many),
              median(many) / median(one), target);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "serve-processes") return qel::bench::rpc::serve_processes_role();
  const long calls = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2000;
  const long blocks = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 10;
  const long round_ms = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 500;
  const long rounds = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 5;
  if (calls <= 0 || blocks <= 0 || round_ms <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: rpc_bench [calls per block > 0] [blocks > 0] [ms per round > 0] [rounds > 0]\n");
    return 2;
  }

  std::string folder = (std::filesystem::temp_directory_path() / "rpc_bench.XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  rpc_folder() = folder;
  std::atexit(remove_rpc_folder);
  ::setenv("QEL_RPC_DIR", folder.c_str(), 1);
  const std::string mode = argc > 5 ? argv[5] : "";
  if (mode == "processes")
    return qel::bench::rpc::measure_processes(static_cast<std::size_t>(calls), static_cast<int>(blocks));
  std::wstring endpoint = kEndpoint;
  if (!qel::bench::rpc::serve_endpoint()) {
    std::fprintf(stderr, "cannot serve the endpoint\n");
    return 1;
  }

  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const unsigned cores =
      ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<unsigned>(CPU_COUNT(&allowed)) : 1u;
  const unsigned callers = std::min(8u, cores);
  if (mode == "bridge") {
    measure_bridge(static_cast<std::size_t>(calls), static_cast<int>(blocks), callers,
                   std::chrono::milliseconds(round_ms), static_cast<int>(rounds));
    rpc::GetRpcModule()->Close();
    p::RpcServerCloseEndpointW(endpoint.data());
    return 0;
  }

  std::printf("round trip: %ld blocks of %ld calls each, taken in turn\n\n", blocks, calls);
  std::printf("| %-7s | %12s | %12s | %12s | %12s | %14s |\n", "payload", "call p50 µs", "call p99 µs", "echo p50 µs",
              "echo p99 µs", "p50 vs echo");
  std::printf("|---|---|---|---|---|---|\n");
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{1024}}) {
    const round_trips r = measure_round_trips(bytes, static_cast<std::size_t>(calls), static_cast<int>(blocks));
    const double rpc = median(r.rpc_us), echo = median(r.echo_us);
    std::printf("| %5zu B | %12.1f | %12.1f | %12.1f | %12.1f | %8.2f (<= 2) |\n", bytes, rpc, p99(r.rpc_us), echo,
                p99(r.echo_us), rpc / echo);
  }

  const throughput t = measure_throughput(callers, std::chrono::milliseconds(round_ms), static_cast<int>(rounds));
  std::printf("\nthroughput (0 B): N = %u callers, %ld rounds of %ld ms, medians\n\n", callers, rounds, round_ms);
  std::printf("| %-28s | %12s | %12s | %20s |\n", "callers", "calls/s", "of one", "target");
  std::printf("|---|---|---|---|\n");
  std::printf("| %-28s | %12.0f | %12.2f | %20s |\n", "1, RPC", t.one, 1.0, "");
  char target[32];
  std::snprintf(target, sizeof target, ">= %.1f", 0.5 * callers);
  std::printf("| %-28s | %12.0f | %12.2f | %20s |\n", "N, RPC, a binding each", t.many, t.many / t.one, target);
  std::printf("| %-28s | %12.0f | %12.2f | %20s |\n", "N, RPC, one binding", t.shared, t.shared / t.one, "");
  std::printf("| %-28s | %12.0f | %12.2f | %20s |\n", "1, socketpair echo", t.echo_one, 1.0, "");
  std::printf("| %-28s | %12.0f | %12.2f | %20s |\n", "N, socketpair echo", t.echo_many, t.echo_many / t.echo_one, "");

  measure_bridge(static_cast<std::size_t>(calls), static_cast<int>(blocks), callers,
                 std::chrono::milliseconds(round_ms), static_cast<int>(rounds));
  rpc::GetRpcModule()->Close();

  p::RpcServerCloseEndpointW(endpoint.data());
  return 0;
}
