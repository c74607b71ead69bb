/*
 * Reports the frame bytes that the RPC server limits have reserved, in total or for one peer
 * process.
 */
#include "platform/testing/rpc_server_budget.h"

#include <sys/types.h>

#include "platform/rpc/server_limits.h"

namespace qel::platform::testing {

std::uint64_t rpc_server_counted_bytes() { return rpc::reserved_frame_bytes(); }

std::uint64_t rpc_server_counted_bytes_of_process(DWORD pid) {
  return rpc::reserved_bytes_of_process(static_cast<pid_t>(pid));
}

}  // namespace qel::platform::testing
