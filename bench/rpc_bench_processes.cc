// rpc_bench's two-process form: the echo procedure served by a second process (this program
// started again in the serving role), called with payloads of 0 B to 1 MiB in turn on one
// connection, so that every call follows calls of other sizes, beside a framed echo of the same
// bytes over a socketpair to the same second process (a 4-byte length, then the bytes; the
// echo reads the whole message into a buffer it keeps, then writes it back, as the server
// answers a whole call). Blocks of RPC calls and of echoes taken in turn; medians per size.
#include "rpc_bench_processes.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "median.h"
#include "rpc_bench_common.h"

extern char** environ;

namespace qel::bench::rpc {
namespace {

constexpr std::array<std::size_t, 5> kSizes = {0, 1024, 10 * 1024, 100 * 1024, 1024 * 1024};
constexpr int kChildSocket = 3;  // the serving process's end of the echo's socketpair

// A message of the echo: its length and its bytes in one gathered write.
bool write_message(int fd, const std::string& bytes) {
  const auto length = static_cast<std::uint32_t>(bytes.size());
  iovec parts[2] = {{const_cast<std::uint32_t*>(&length), sizeof length},
                    {const_cast<char*>(bytes.data()), bytes.size()}};
  std::size_t left = sizeof length + bytes.size();
  int first = 0;
  while (left > 0) {
    const ssize_t put = ::writev(fd, parts + first, 2 - first);
    if (put <= 0) return false;
    left -= static_cast<std::size_t>(put);
    for (auto done = static_cast<std::size_t>(put); done > 0 && first < 2;) {
      const std::size_t taken = std::min(done, parts[first].iov_len);
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + taken;
      parts[first].iov_len -= taken;
      done -= taken;
      if (parts[first].iov_len == 0) ++first;
    }
  }
  return true;
}

// A whole message into `bytes` (its capacity kept from one message to the next).
bool read_message(int fd, std::string& bytes) {
  std::uint32_t length = 0;
  if (!read_all(fd, reinterpret_cast<char*>(&length), sizeof length)) return false;
  bytes.resize(length);
  return read_all(fd, bytes.data(), length);
}

class echo_link {
 public:
  echo_link(int fd, std::size_t bytes) : fd_(fd), sent_(bytes, 'x') {}
  void call() {
    if (!write_message(fd_, sent_) || !read_message(fd_, back_) || back_.size() != sent_.size()) {
      std::fprintf(stderr, "the echo failed\n");
      std::exit(1);
    }
  }

 private:
  int fd_;
  std::string sent_;
  std::string back_;
};

// Rounds of calls, one of each size in turn (the first size moving on each round), each call's
// time added to its size's list.
template <typename Caller>
void time_rounds(std::vector<Caller>& callers, std::size_t rounds, std::vector<std::vector<double>>& times) {
  for (std::size_t round = 0; round < rounds; ++round)
    for (std::size_t i = 0; i < callers.size(); ++i) {
      const std::size_t which = (round + i) % callers.size();
      times[which].push_back(time_call([&] { callers[which].call(); }));
    }
}

pid_t start_server(int& echo_fd) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    std::perror("socketpair");
    std::exit(1);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], kChildSocket);  // dup2 clears close-on-exec
  char name[] = "rpc_bench";
  char role[] = "serve-processes";
  char* argv[] = {name, role, nullptr};
  pid_t child = 0;
  const int failed = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  char ready = 0;
  if (failed != 0 || !read_all(ends[0], &ready, 1) || ready != '+') {
    std::fprintf(stderr, "the serving process did not start\n");
    std::exit(1);
  }
  echo_fd = ends[0];
  return child;
}

}  // namespace

int serve_processes_role() {
  const bool served = serve_endpoint();
  const char ready = served ? '+' : '-';
  if (!write_all(kChildSocket, &ready, 1) || !served) return 1;
  std::string bytes;
  while (read_message(kChildSocket, bytes))
    if (!write_message(kChildSocket, bytes)) break;
  std::wstring endpoint = kEndpoint;
  p::RpcServerCloseEndpointW(endpoint.data());
  return 0;
}

int measure_processes(std::size_t rounds, int blocks) {
  int echo_fd = -1;
  const pid_t server = start_server(echo_fd);
  p::RPC_BINDING_HANDLE binding = bind_endpoint();
  std::vector<echo_caller> calls;
  std::vector<echo_link> echoes;
  for (const std::size_t bytes : kSizes) {
    calls.emplace_back(binding, bytes);
    echoes.emplace_back(echo_fd, bytes);
  }
  std::vector<std::vector<double>> call_us(kSizes.size()), echo_us(kSizes.size()), discarded(kSizes.size());
  time_rounds(calls, rounds / 10 + 1, discarded);
  time_rounds(echoes, rounds / 10 + 1, discarded);
  for (int block = 0; block < blocks; ++block) {
    if (block % 2 == 0) {
      time_rounds(calls, rounds, call_us);
      time_rounds(echoes, rounds, echo_us);
    } else {
      time_rounds(echoes, rounds, echo_us);
      time_rounds(calls, rounds, call_us);
    }
  }
  p::RpcBindingFree(&binding);
  ::close(echo_fd);
  int status = 0;
  ::waitpid(server, &status, 0);

  std::printf("two processes: %d blocks of %zu rounds, a call of each size per round, in turn on one connection\n\n",
              blocks, rounds);
  std::printf("| %-9s | %12s | %12s | %12s | %12s | %14s |\n", "payload", "call p50 µs", "call p99 µs", "echo p50 µs",
              "echo p99 µs", "p50 vs echo");
  std::printf("|---|---|---|---|---|---|\n");
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    const double call = median(call_us[i]), echo = median(echo_us[i]);
    std::printf("| %7zu B | %12.1f | %12.1f | %12.1f | %12.1f | %8.2f (<= 2) |\n", kSizes[i], call, p99(call_us[i]),
                echo, p99(echo_us[i]), call / echo);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace qel::bench::rpc
