// Private to the platform layer: the server side of local RPC. A listener thread per endpoint
// admits connections by the peer's uid (before a byte of a call is read) and within the limits
// of connections per peer process and in all (server_limits.h); the serving pool's threads read
// them (server_pool.h): one reads a connection while bytes come, runs the last call read itself
// while the pool's set watches its socket (bytes arriving meanwhile make another thread the
// reader), hands other calls to further threads within the shares of calls in flight (per
// connection, per peer process and the interface's own limit; beyond any, a call is refused
// with RPC_S_SERVER_TOO_BUSY on its own connection), so nested call-backs are always served,
// and parks the connection in the set when nothing comes, so that idle connections hold no
// thread. No thread waits for a peer to read: what the socket does not take at once waits in
// the connection's bounded output. A frame is judged by its header before its body is
// buffered: a call too large for its interface, or for the budget, is refused at once and its
// body dropped as it comes; a frame that is not whole within the frame time ends its
// connection, as does a connection idle for the idle time without context handles. A broken
// frame ends its connection; parameters that do not unmarshal get fault RPC_X_BAD_STUB_DATA,
// the routine uncalled. A call that finds no thread to run on (none can be made) is refused
// with RPC_S_OUT_OF_RESOURCES. Context handles are 64-bit ids, never reused, tied to their
// client's connections: the end of the last one runs each down once, after its calls finished.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::platform::rpc {

// Test support: connections being served and context handles open, over all endpoints.
std::size_t live_server_connections();
std::size_t live_server_contexts();
// Test support: the serving pool's threads; the bytes of the counted budget taken now.
std::size_t server_threads();
// Test support: a free serving thread beyond the few kept leaves after this long without work.
void set_server_thread_idle_leave(std::chrono::milliseconds after);
std::uint64_t server_buffered_frame_bytes();
// Test support: a connection parked with the buffers of its last call (counted in the bytes
// above) lets go of them after this long.
void set_kept_buffers_idle_time(std::chrono::milliseconds after);
// Test support: the next connection an endpoint accepts is dropped as if accept had failed with
// `error` (an errno value), once.
void inject_accept_error(int error);
// Test support: the heap bytes each parked connection holds for its peer (its parser's buffers,
// the buffers kept from its last call, its output), counted or not.
std::vector<std::size_t> parked_connections_kept_bytes();
// Test support: the times a parked connection's idle time passed while a call of it was running
// (it stays: the call's answer is due).
std::uint64_t server_idle_deadlines_deferred();
// Test support: how long a reader looks for the bytes it expects before it parks the connection
// (100 µs).
void set_server_read_spin(std::chrono::microseconds spin);
// Test support: a peer that takes nothing of its connection's output for this long loses the
// connection (10 s).
void set_answer_send_limit(std::chrono::milliseconds limit);
// Test support: for each live connection, the memory its output holds (counted in the budget).
std::vector<std::uint64_t> server_outputs_held();
// Test support: for each live connection, how long until the serving pool looks at it next (its
// idle time's, its frame's or its output's deadline, the earliest asked for).
std::vector<std::chrono::milliseconds> server_connection_deadlines();

}  // namespace qel::platform::rpc
