// Test-only look at what the peers of this process's local RPC servers hold of its counted
// budget, for a serving process that a test drives from outside.
#pragma once

#include <cstdint>

#include "platform/windef.h"

namespace qel::platform::testing {

// In all, and by the connections of the peer process `pid`.
std::uint64_t rpc_server_counted_bytes();
std::uint64_t rpc_server_counted_bytes_of_process(DWORD pid);

}  // namespace qel::platform::testing
