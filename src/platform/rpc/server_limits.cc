// What the peers of local RPC servers may make this process hold (see server_limits.h).
#include "platform/rpc/server_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/config.h"
#include "platform/rpc/warnings.h"

namespace qel::platform::rpc {
namespace {

// Decides whether a peer of a local RPC server may have one more connection, call in flight or run
// of buffered bytes, and keeps the process-wide tallies behind that answer. The limits start from
// built-in defaults, are overridden by settings, and are passed into each check rather than stored
// with the tallies. The tallies are kept by peer pid and uid in one object under one mutex. A
// successful count or reservation has to be undone by its matching uncount or release, with the
// same pid and uid or the same holder.
constexpr std::size_t kConnectionsPerProcess = 128;
constexpr std::size_t kMostConnections = 4096;
constexpr std::size_t kFewestConnections = 16;
constexpr auto kFrameTime = std::chrono::seconds(20);
constexpr auto kIdleTime = std::chrono::seconds(30);
constexpr std::uint64_t kBufferedBytes = std::uint64_t{128} << 20;
constexpr std::size_t kCallsPerConnection = 64;
constexpr std::size_t kCallsPerProcess = 256;
constexpr std::size_t kCallsPerAccount = 512;

// A positive decimal number of at most 18 digits; another value is reported (once for each
// name and value) with the default that is used instead.
std::optional<std::uint64_t> positive_setting(const char* name, std::uint64_t default_value) {
  const auto text = config::setting(name);
  if (!text) return std::nullopt;
  // Eighteen digits stay below 2^64, so the conversion cannot overflow. The digit test also turns
  // away signs, spaces and hex prefixes, and a zero falls through to the warning.
  if (text->size() <= 18 && text->find_first_not_of("0123456789") == std::string::npos) {
    const std::uint64_t value = std::stoull(*text);
    if (value != 0) return value;
  }
  warn_invalid_setting(name, *text, std::to_string(default_value));
  return std::nullopt;
}

std::size_t connections_in_all() {
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY) return kMostConnections;
  // Half of the soft limit, clamped: 1024 descriptors give 512 connections, 20 give 16 rather than
  // 10, and 1,000,000 give 4096.
  return std::clamp<std::size_t>(descriptors.rlim_cur / 2, kFewestConnections, kMostConnections);
}

// An entry is erased when it drops to zero, so the maps hold only peers that have something
// counted now. Pids come and go, and without the erasing the maps would keep growing.
struct peer_counts {
  std::mutex lock;
  std::map<pid_t, std::size_t> by_process;
  std::map<uid_t, std::size_t> by_account;
  std::size_t in_all = 0;
  std::map<pid_t, std::size_t> calls_by_process;
  std::map<uid_t, std::size_t> calls_by_account;
  // Of the counted budget: in all, and by the connections of each peer process and account.
  std::uint64_t reserved = 0;
  std::map<pid_t, std::uint64_t> bytes_by_process;
  std::map<uid_t, std::uint64_t> bytes_by_account;
};

peer_counts& counts() {
  static auto* made = new peer_counts;  // never destroyed: serving threads may outlive statics
  return *made;
}

// An account's share: half of the connections in all (at least one).
std::size_t account_share(std::size_t connections) { return std::max<std::size_t>(connections / 2, 1); }

// The shares of the counted budget as set: a quarter per connection, a third per process, half
// per account.
void share_the_budget(server_limits& limits) {
  // With 4096 connections and 128 MiB, the allowances take 32 MiB and leave 96 MiB, so the shares
  // are 24, 32 and 48 MiB. They are ceilings that overlap, not parts set aside for anyone.
  const std::uint64_t budget = counted_budget(limits);
  limits.buffered_bytes_per_connection = budget / 4;
  limits.buffered_bytes_per_process = budget / 3;
  limits.buffered_bytes_per_account = budget / 2;
}

// What `table` holds for `key` (0 when nothing).
template <typename Key, typename Count>
Count count_of(const std::map<Key, Count>& table, Key key) {
  // A lookup with find adds no entry for an unknown key, as operator[] would.
  const auto found = table.find(key);
  return found == table.end() ? 0 : found->second;
}

// Whether `bytes` more fit beside `held` within `share`.
bool fits(std::uint64_t held, std::uint64_t bytes, std::uint64_t share) {
  // Comparing `bytes` with `share` first keeps the subtraction from wrapping, and nothing is added
  // that could overflow. With a share of 100 and 70 held, 30 fits and 31 does not.
  return bytes <= share && held <= share - bytes;
}

// Whether `bytes` more fit in the holder's shares and the budget in all (the lock held).
bool room_for(const peer_counts& c, const budget_holder& holder, std::uint64_t bytes, const server_limits& limits) {
  return fits(holder.held, bytes, limits.buffered_bytes_per_connection) &&
         fits(count_of(c.bytes_by_process, holder.pid), bytes, limits.buffered_bytes_per_process) &&
         fits(count_of(c.bytes_by_account, holder.uid), bytes, limits.buffered_bytes_per_account) &&
         fits(c.reserved, bytes, counted_budget(limits));
}

template <typename Key>
void take_back(std::map<Key, std::uint64_t>& table, Key key, std::uint64_t bytes) {
  const auto found = table.find(key);
  if (found == table.end()) return;
  // Capped at what the entry holds, so the unsigned total cannot wrap.
  found->second -= std::min(bytes, found->second);
  if (found->second == 0) table.erase(found);
}

// A count of `key` in `table`, at most `limit`.
template <typename Key>
bool below(const std::map<Key, std::size_t>& table, Key key, std::size_t limit) {
  // A key without an entry passes whatever the limit is, which relies on limits of at least 1, as
  // the defaults and positive_setting give.
  const auto found = table.find(key);
  return found == table.end() || found->second < limit;
}

template <typename Key>
void count_down(std::map<Key, std::size_t>& table, Key key) {
  const auto found = table.find(key);
  if (found != table.end() && --found->second == 0) table.erase(found);
}

}  // namespace

server_limits default_server_limits() {
  const std::size_t in_all = connections_in_all();
  // The values are positional and must follow the field order of server_limits. The three zeros
  // are the byte shares, which share_the_budget can fill only once the connections and buffered
  // bytes are set.
  server_limits limits{kConnectionsPerProcess,
                       in_all,
                       kFrameTime,
                       kIdleTime,
                       kBufferedBytes,
                       account_share(in_all),
                       kCallsPerConnection,
                       kCallsPerProcess,
                       kCallsPerAccount,
                       0,
                       0,
                       0};
  share_the_budget(limits);
  return limits;
}

std::uint64_t counted_budget(const server_limits& limits) {
  const std::uint64_t allowances = std::uint64_t{limits.connections} * kConnectionAllowance;
  // When the allowances use up the whole amount the budget is 0 instead of wrapping, and then no
  // reservation of one byte or more succeeds.
  return limits.buffered_bytes > allowances ? limits.buffered_bytes - allowances : 0;
}

server_limits current_server_limits() {
  server_limits limits = default_server_limits();
  // Kept unchanged so that a warning names the default that stays in force.
  const server_limits defaults = limits;
  const auto ms = [](std::chrono::steady_clock::duration time) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(time).count());
  };
  if (auto value = positive_setting("QEL_RPC_MAX_CONNECTIONS_PER_PROCESS", defaults.connections_per_process))
    limits.connections_per_process = *value;
  if (auto value = positive_setting("QEL_RPC_MAX_CONNECTIONS", defaults.connections)) limits.connections = *value;
  // Has to come after the total is read and before the account's own setting: a total of 100 makes
  // the share 50, which is also the default a warning would name.
  limits.connections_per_account = account_share(limits.connections);
  if (auto value = positive_setting("QEL_RPC_MAX_CONNECTIONS_PER_ACCOUNT", limits.connections_per_account))
    limits.connections_per_account = *value;
  if (auto value = positive_setting("QEL_RPC_FRAME_TIMEOUT_MS", ms(defaults.frame_time)))
    limits.frame_time = std::chrono::milliseconds(*value);
  if (auto value = positive_setting("QEL_RPC_IDLE_TIMEOUT_MS", ms(defaults.idle_time)))
    limits.idle_time = std::chrono::milliseconds(*value);
  if (auto value = positive_setting("QEL_RPC_MAX_BUFFERED_BYTES", defaults.buffered_bytes))
    limits.buffered_bytes = *value;
  if (auto value = positive_setting("QEL_RPC_MAX_CALLS_PER_CONNECTION", defaults.calls_per_connection))
    limits.calls_per_connection = *value;
  if (auto value = positive_setting("QEL_RPC_MAX_CALLS_PER_PROCESS", defaults.calls_per_process))
    limits.calls_per_process = *value;
  if (auto value = positive_setting("QEL_RPC_MAX_CALLS_PER_ACCOUNT", defaults.calls_per_account))
    limits.calls_per_account = *value;
  // Computed again because the connections or the buffered bytes may have changed. It overwrites
  // all three shares, so their own settings must be read after it.
  share_the_budget(limits);
  if (auto value = positive_setting("QEL_RPC_MAX_BUFFERED_BYTES_PER_CONNECTION", limits.buffered_bytes_per_connection))
    limits.buffered_bytes_per_connection = *value;
  if (auto value = positive_setting("QEL_RPC_MAX_BUFFERED_BYTES_PER_PROCESS", limits.buffered_bytes_per_process))
    limits.buffered_bytes_per_process = *value;
  if (auto value = positive_setting("QEL_RPC_MAX_BUFFERED_BYTES_PER_ACCOUNT", limits.buffered_bytes_per_account))
    limits.buffered_bytes_per_account = *value;
  return limits;
}

bool count_connection(pid_t pid, uid_t uid, const server_limits& limits) {
  auto& c = counts();
  std::lock_guard guard(c.lock);
  // All three limits are tested before anything is counted, so a refusal has nothing to undo.
  // Testing and counting under one lock keeps two threads from both taking the last place.
  if (c.in_all >= limits.connections || !below(c.by_process, pid, limits.connections_per_process) ||
      !below(c.by_account, uid, limits.connections_per_account))
    return false;
  ++c.by_process[pid];
  ++c.by_account[uid];
  ++c.in_all;
  return true;
}

void uncount_connection(pid_t pid, uid_t uid) {
  auto& c = counts();
  std::lock_guard guard(c.lock);
  // Without this check a pid with nothing counted would still lower `in_all`, which could wrap. It
  // cannot tell connections of one process apart, so call this only once for each successful
  // count_connection.
  if (c.by_process.count(pid) == 0) return;
  count_down(c.by_process, pid);
  count_down(c.by_account, uid);
  --c.in_all;
}

// Checks only the process and account limits; `calls_per_connection` plays no part here, and there
// is no total over all peers.
bool count_call(pid_t pid, uid_t uid, const server_limits& limits) {
  auto& c = counts();
  std::lock_guard guard(c.lock);
  if (!below(c.calls_by_process, pid, limits.calls_per_process) ||
      !below(c.calls_by_account, uid, limits.calls_per_account))
    return false;
  ++c.calls_by_process[pid];
  ++c.calls_by_account[uid];
  return true;
}

void uncount_call(pid_t pid, uid_t uid) {
  auto& c = counts();
  std::lock_guard guard(c.lock);
  if (c.calls_by_process.count(pid) == 0) return;
  count_down(c.calls_by_process, pid);
  count_down(c.calls_by_account, uid);
}

// The answer can be outdated as soon as the lock is released, so only reserve_bytes, which checks
// again, secures the room.
bool has_room(const budget_holder& holder, std::uint64_t bytes, const server_limits& limits) {
  auto& c = counts();
  std::lock_guard guard(c.lock);
  return room_for(c, holder, bytes, limits);
}

bool reserve_bytes(budget_holder& holder, std::uint64_t bytes, const server_limits& limits) {
  // Going on with zero would create map entries of 0 that a release of zero bytes, returning
  // early, would not erase.
  if (bytes == 0) return true;
  auto& c = counts();
  std::lock_guard guard(c.lock);
  if (!room_for(c, holder, bytes, limits)) return false;
  // The holder and the three totals rise together under the lock, since room_for tests all four.
  holder.held += bytes;
  c.bytes_by_process[holder.pid] += bytes;
  c.bytes_by_account[holder.uid] += bytes;
  c.reserved += bytes;
  return true;
}

void release_bytes(budget_holder& holder, std::uint64_t bytes) {
  auto& c = counts();
  std::lock_guard guard(c.lock);
  // Reads `held`, so it must run under the lock. Releasing 150 when 100 are held gives back 100
  // everywhere, and a repeated release does nothing.
  bytes = std::min(bytes, holder.held);
  if (bytes == 0) return;
  holder.held -= bytes;
  take_back(c.bytes_by_process, holder.pid, bytes);
  take_back(c.bytes_by_account, holder.uid, bytes);
  c.reserved -= std::min(bytes, c.reserved);
}

std::size_t counted_connections_of_account(uid_t uid) {
  auto& c = counts();
  std::lock_guard guard(c.lock);
  return count_of(c.by_account, uid);
}

std::size_t counted_calls_of_account(uid_t uid) {
  auto& c = counts();
  std::lock_guard guard(c.lock);
  return count_of(c.calls_by_account, uid);
}

// Covers only bytes taken through reserve_bytes, not the fixed allowance of each connection.
std::uint64_t reserved_frame_bytes() {
  auto& c = counts();
  std::lock_guard guard(c.lock);
  return c.reserved;
}

std::uint64_t reserved_bytes_of_process(pid_t pid) {
  auto& c = counts();
  std::lock_guard guard(c.lock);
  return count_of(c.bytes_by_process, pid);
}

std::uint64_t reserved_bytes_of_account(uid_t uid) {
  auto& c = counts();
  std::lock_guard guard(c.lock);
  return count_of(c.bytes_by_account, uid);
}

}  // namespace qel::platform::rpc
