// Private to the platform layer: what the peers of this process's local RPC servers may make it
// hold, as the layer's settings give it (QEL_RPC_* variables, see the layer's README), and the
// accounts of what they hold: connections per peer process, per account and in all, calls in
// flight per peer process, and the bytes the connections hold for their peers, per connection,
// per peer process, per account and over all connections.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/rpc/transport.h"

namespace qel::platform::rpc {

struct server_limits {
  std::size_t connections_per_process;  // QEL_RPC_MAX_CONNECTIONS_PER_PROCESS
  std::size_t connections;              // QEL_RPC_MAX_CONNECTIONS, over every endpoint
  clock::duration frame_time;           // QEL_RPC_FRAME_TIMEOUT_MS: a frame begun is whole by then
  clock::duration idle_time;            // QEL_RPC_IDLE_TIMEOUT_MS: idle without context handles
  std::uint64_t buffered_bytes;         // QEL_RPC_MAX_BUFFERED_BYTES: what the connections hold in all
  // QEL_RPC_MAX_CONNECTIONS_PER_ACCOUNT: the processes of one uid together, root and this
  // process's own account alike, so that no account fills what the others need.
  std::size_t connections_per_account;
  std::size_t calls_per_connection;  // QEL_RPC_MAX_CALLS_PER_CONNECTION: calls in flight on one
  std::size_t calls_per_process;     // QEL_RPC_MAX_CALLS_PER_PROCESS: of one peer process in all
  std::size_t calls_per_account;     // QEL_RPC_MAX_CALLS_PER_ACCOUNT: of the processes of one uid
  // The shares of the counted budget (counted_budget): what one connection, the connections of
  // one peer process and those of one account may hold of it
  // (QEL_RPC_MAX_BUFFERED_BYTES_PER_CONNECTION, _PER_PROCESS, _PER_ACCOUNT), so that one peer
  // fills only its own share.
  std::uint64_t buffered_bytes_per_connection;
  std::uint64_t buffered_bytes_per_process;
  std::uint64_t buffered_bytes_per_account;
};

// What a connection holds for its peer without counting it by the byte: a buffer of 4 KiB for a
// frame's header and a small body (at most kSmallBodyBytes), and up to kUncountedKeptBytes of
// the buffers its last call kept. Each connection the process may hold has this allowance in
// `buffered_bytes`, the rest of which is counted by the byte (counted_budget): frames with larger
// bodies as they are received, larger kept buffers, answers the peer has not taken yet. So what
// the connections hold in all stays within `buffered_bytes`, and a small call is always read,
// whatever other peers hold.
inline constexpr std::size_t kConnectionAllowance = 8 * 1024;
inline constexpr std::uint32_t kSmallBodyBytes = 4 * 1024 - kHeaderBytes;
inline constexpr std::size_t kUncountedKeptBytes = kConnectionAllowance - 4 * 1024;

// The defaults: 128 connections per process; in all half the process's descriptor limit
// (RLIMIT_NOFILE), at least 16 and at most 4096, so that the server keeps descriptors for its
// own work; per account half of those in all; 20 s for a frame; 30 s for a connection without
// context handles; 128 MiB held for the peers; 64 calls in flight per connection, 256 per
// process and 512 per account, well below an interface's own limit (1234 for the bridge's), so
// that one peer cannot take every call another needs; of the counted budget a quarter per connection (room
// for a call or an answer of 16 MiB), a third per process and half per account, so that one
// process leaves its own account room and one account the others.
server_limits default_server_limits();
// The part of `buffered_bytes` counted by the byte: what the connections' allowances leave.
std::uint64_t counted_budget(const server_limits& limits);
// The settings now: a variable that is not a positive decimal number keeps the default (and is
// reported once, with the default used, as a warning on the debugger output). The share of an
// account not set is half of the connections in all as set; the shares of the counted budget
// not set are their parts of the budget as set.
server_limits current_server_limits();

// Counts a connection of process `pid` of account `uid`: false, counting nothing, when that
// process, that account or all peers together hold as many as `limits` allow.
bool count_connection(pid_t pid, uid_t uid, const server_limits& limits);
void uncount_connection(pid_t pid, uid_t uid);

// Counts a call of process `pid` of account `uid` in flight: false, counting nothing, when that
// process or that account has as many as `limits` allow.
bool count_call(pid_t pid, uid_t uid, const server_limits& limits);
void uncount_call(pid_t pid, uid_t uid);

// What one connection holds of the counted budget, and whose it is: its peer's process and
// account, whose shares its bytes count in too. `held` changes only through the functions below.
struct budget_holder {
  pid_t pid = 0;
  uid_t uid = 0;
  std::uint64_t held = 0;  // under the accounts' lock
};

// Whether `bytes` more would fit now in the connection's share, its process's, its account's
// and the budget in all (taking nothing).
bool has_room(const budget_holder& holder, std::uint64_t bytes, const server_limits& limits);
// Takes `bytes` of the counted budget for the connection: false, taking nothing, when they do
// not fit in its share, its process's, its account's or the budget in all.
bool reserve_bytes(budget_holder& holder, std::uint64_t bytes, const server_limits& limits);
void release_bytes(budget_holder& holder, std::uint64_t bytes);

// Test support: the connections and the calls in flight of one account counted now.
std::size_t counted_connections_of_account(uid_t uid);
std::size_t counted_calls_of_account(uid_t uid);
// Test support: the budget taken now, in all and by the connections of one peer process or of
// one account.
std::uint64_t reserved_frame_bytes();
std::uint64_t reserved_bytes_of_process(pid_t pid);
std::uint64_t reserved_bytes_of_account(uid_t uid);

}  // namespace qel::platform::rpc
