// Private to the platform layer: the threads that serve the connections of this process's local
// RPC servers. They wait together in one epoll set, which holds every connection that no thread
// reads (parked until bytes or its end come) and every connection whose reader runs a call (so
// that bytes arriving meanwhile get a reader of their own); the kernel hands each event to one
// waiting thread, which becomes that connection's reader. Calls handed from one thread to
// another and the deadlines of parked connections come through the same set. No thread waits
// for a connection of its own: idle connections hold none.
//
// A thread commits itself before it runs anything that may take long (a routine, a run-down):
// the pool keeps at least one thread uncommitted, free to serve events, and starts another when
// the last free one commits. When none can be started the commit fails, and the caller refuses
// that call with a fault instead of ending the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/rpc/transport.h"

namespace qel::platform::rpc::pool {

// Tags below this value are the pool's own; connections are added to the set with theirs.
inline constexpr std::uint64_t kFirstConnectionTag = 3;

using event_handler = void (*)(std::uint64_t tag);     // bytes or the end at a connection
using due_handler = void (*)(std::uint64_t key);       // a time asked for by look_at_by has come
using writable_handler = void (*)(std::uint64_t key);  // a socket watched by watch_writable takes more

// Starts the pool with its first thread when it has none (the handlers are kept from the first
// call); false when no thread could be made.
bool start(event_handler ready, due_handler due, writable_handler writable);
// The set the connections' sockets are added to, one-shot, each with its tag.
int epoll_set();
// Calls the writable handler with `key` once the socket can take more bytes (or has failed),
// once. (The sockets waiting to send are watched in a set of their own, itself in the pool's
// set: one socket is watched in both at once, for bytes to read and for room to write.)
void watch_writable(int socket, std::uint64_t key);

// Before a serving thread runs something that may take long; false when it was the last free
// thread and no other could be started (the caller then refuses what it was to run). Calls
// nest; threads outside the pool need none (they serve no events) and always succeed.
bool commit();
void uncommit();
// A reader's commit: taken before its first call, held (calls after it in a row need none)
// until the reader leaves the connection; false as commit.
bool commit_reader();
void release_reader();

// Runs `job` on a free serving thread (a job that runs a routine commits first).
void post(std::function<void()> job);

// Calls the due handler with `key` once `when` has come; a key has one such time, the earliest
// asked for, until it is due or forgotten.
void look_at_by(std::uint64_t key, clock::time_point when);
void forget(std::uint64_t key);

// Test support: the pool's threads; how long a free thread beyond the few kept waits for work
// before it leaves (20 s; a wait already begun keeps its length).
std::size_t threads();
void set_idle_leave(std::chrono::milliseconds after);
inline constexpr auto kIdleLeave = std::chrono::seconds(20);

}  // namespace qel::platform::rpc::pool
