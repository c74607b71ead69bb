// Private to the platform layer: the server side of local RPC. A listener thread per endpoint
// admits connections by the peer's uid (before a byte of a call is read); a reader thread per
// connection reads frames and runs the last call read itself while a watch on its socket hands
// the reading to a worker when more bytes come, other calls go to workers, up to the
// interface's limit of concurrent calls, so nested call-backs are always served. A broken frame ends its
// connection; parameters that do not unmarshal get fault RPC_X_BAD_STUB_DATA, the routine
// uncalled. Context handles are 64-bit ids, never reused, tied to their connection: its end
// runs down each one once, after its calls finished.
#pragma once

#include <cstddef>

namespace qel::platform::rpc {

// Test support: connections being served and context handles open, over all endpoints.
std::size_t live_server_connections();
std::size_t live_server_contexts();

}  // namespace qel::platform::rpc
