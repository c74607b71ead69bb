// What the peers of local RPC servers may make this process hold (see server_limits.h).
#include "platform/rpc/server_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/config.h"

namespace qel::platform::rpc {
namespace {

constexpr std::size_t kConnectionsPerProcess = 128;
constexpr std::size_t kMostConnections = 4096;
constexpr std::size_t kFewestConnections = 16;
constexpr auto kFrameTime = std::chrono::seconds(20);
constexpr auto kIdleTime = std::chrono::seconds(30);
constexpr std::uint64_t kBufferedBytes = std::uint64_t{128} << 20;
constexpr std::size_t kCallsPerConnection = 64;
constexpr std::size_t kCallsPerProcess = 256;

// A positive decimal number of at most 18 digits.
std::optional<std::uint64_t> positive_setting(const char* name) {
  const auto text = config::setting(name);
  if (!text || text->size() > 18 || text->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const std::uint64_t value = std::stoull(*text);
  if (value == 0) return std::nullopt;
  return value;
}

std::size_t connections_in_all() {
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY) return kMostConnections;
  return std::clamp<std::size_t>(descriptors.rlim_cur / 2, kFewestConnections, kMostConnections);
}

struct peer_counts {
  std::mutex lock;
  std::map<pid_t, std::size_t> by_process;
  std::size_t in_all = 0;
  std::map<pid_t, std::size_t> calls_by_process;
  std::uint64_t reserved = 0;  // of the counted budget
};

peer_counts& counts() {
  static auto* made = new peer_counts;  // never destroyed: serving threads may outlive statics
  return *made;
}

}  // namespace

server_limits default_server_limits() {
  return {kConnectionsPerProcess, connections_in_all(), kFrameTime,      kIdleTime,
          kBufferedBytes,         kCallsPerConnection,  kCallsPerProcess};
}

std::uint64_t counted_budget(const server_limits& limits) {
  const std::uint64_t allowances = std::uint64_t{limits.connections} * kConnectionAllowance;
  return limits.buffered_bytes > allowances ? limits.buffered_bytes - allowances : 0;
}

server_limits current_server_limits() {
  server_limits limits = default_server_limits();
  if (auto value = positive_setting("QEL_RPC_MAX_CONNECTIONS_PER_PROCESS")) limits.connections_per_process = *value;
  if (auto value = positive_setting("QEL_RPC_MAX_CONNECTIONS")) limits.connections = *value;
  if (auto value = positive_setting("QEL_RPC_FRAME_TIMEOUT_MS")) limits.frame_time = std::chrono::milliseconds(*value);
  if (auto value = positive_setting("QEL_RPC_IDLE_TIMEOUT_MS")) limits.idle_time = std::chrono::milliseconds(*value);
  if (auto value = positive_setting("QEL_RPC_MAX_BUFFERED_BYTES")) limits.buffered_bytes = *value;
  if (auto value = positive_setting("QEL_RPC_MAX_CALLS_PER_CONNECTION")) limits.calls_per_connection = *value;
  if (auto value = positive_setting("QEL_RPC_MAX_CALLS_PER_PROCESS")) limits.calls_per_process = *value;
  return limits;
}

bool count_connection(pid_t pid, const server_limits& limits) {
  auto& c = counts();
  std::lock_guard guard(c.lock);
  if (c.in_all >= limits.connections) return false;
  const auto found = c.by_process.find(pid);
  if (found != c.by_process.end() && found->second >= limits.connections_per_process) return false;
  ++c.by_process[pid];
  ++c.in_all;
  return true;
}

void uncount_connection(pid_t pid) {
  auto& c = counts();
  std::lock_guard guard(c.lock);
  const auto found = c.by_process.find(pid);
  if (found == c.by_process.end()) return;
  if (--found->second == 0) c.by_process.erase(found);
  --c.in_all;
}

bool count_call(pid_t pid, const server_limits& limits) {
  auto& c = counts();
  std::lock_guard guard(c.lock);
  std::size_t& calls = c.calls_by_process[pid];
  if (calls >= limits.calls_per_process) {
    if (calls == 0) c.calls_by_process.erase(pid);
    return false;
  }
  ++calls;
  return true;
}

void uncount_call(pid_t pid) {
  auto& c = counts();
  std::lock_guard guard(c.lock);
  const auto found = c.calls_by_process.find(pid);
  if (found != c.calls_by_process.end() && --found->second == 0) c.calls_by_process.erase(found);
}

bool reserve_frame_bytes(std::uint64_t bytes, std::uint64_t limit) {
  auto& c = counts();
  std::lock_guard guard(c.lock);
  if (bytes > limit || c.reserved > limit - bytes) return false;
  c.reserved += bytes;
  return true;
}

void release_frame_bytes(std::uint64_t bytes) {
  auto& c = counts();
  std::lock_guard guard(c.lock);
  c.reserved -= std::min(bytes, c.reserved);
}

std::uint64_t reserved_frame_bytes() {
  auto& c = counts();
  std::lock_guard guard(c.lock);
  return c.reserved;
}

}  // namespace qel::platform::rpc
