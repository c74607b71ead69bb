// Private to the platform layer: what the peers of this process's local RPC servers may make it
// hold, as the layer's settings give it (QEL_RPC_* variables, see the layer's README), and the
// accounts of what they hold: connections per peer process, per account and in all, and the bytes
// of the large frames being received over all connections.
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
  std::uint64_t buffered_bytes;         // QEL_RPC_MAX_BUFFERED_BYTES: large frames being received
  // QEL_RPC_MAX_CONNECTIONS_PER_ACCOUNT: the processes of one uid together, root and this
  // process's own account alike, so that no account fills what the others need.
  std::size_t connections_per_account;
};

// Frames whose bodies are at most this long are not counted against `buffered_bytes`: a small
// call is always read, whatever large frames other peers are sending (each connection holds at
// most one frame under way, so these are bounded by the connections).
inline constexpr std::uint32_t kUncountedFrameBytes = 64 * 1024;

// The defaults: 128 connections per process; in all half the process's descriptor limit
// (RLIMIT_NOFILE), at most 4096, so that the server keeps descriptors for its own work; per
// account half of those in all; 20 s for a frame; 30 s for a connection without context
// handles; 128 MiB of large frames.
server_limits default_server_limits();
// The settings now: a variable that is not a positive decimal number keeps the default (and is
// reported once, with the default used, as a warning on the debugger output). The share of an
// account not set is half of the connections in all as set.
server_limits current_server_limits();

// Counts a connection of process `pid` of account `uid`: false, counting nothing, when that
// process, that account or all peers together hold as many as `limits` allow.
bool count_connection(pid_t pid, uid_t uid, const server_limits& limits);
void uncount_connection(pid_t pid, uid_t uid);

// Takes `bytes` of the budget of large frames: false when they do not fit under `limit`.
bool reserve_frame_bytes(std::uint64_t bytes, std::uint64_t limit);
void release_frame_bytes(std::uint64_t bytes);

// Test support: the budget taken now.
std::uint64_t reserved_frame_bytes();

}  // namespace qel::platform::rpc
