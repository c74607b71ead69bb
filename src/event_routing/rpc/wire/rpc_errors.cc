/*
 * Builds the messages of the bridge's two framework exceptions, and reports a failed call through
 * the log, the thread's last error and an exception, in that order.
 */
#include "event_routing/rpc/wire/rpc_errors.h"

#include "log/log_client.h"
#include "platform/errhandlingapi.h"
#include "root/format.h"

namespace qel::event_routing::rpc {

rpc_call_failed::rpc_call_failed(const char* function, std::int32_t code)
    : exceptions::error(code, root::format("Rpc call failed in {} function.", function), QEL_RETURN_ADDRESS()) {}

rpc_call_failed::~rpc_call_failed() = default;

module_already_initialized::module_already_initialized()
    : exceptions::error(-1, "event_routing::rpc: Module has been already initialized", QEL_RETURN_ADDRESS()) {}

module_already_initialized::~module_already_initialized() = default;

namespace impl {

void RpcCallFailed(const char* function, platform::RPC_STATUS status) {
  log::Stream(log::level::info, QEL_LOG_SITE("event_r_rpc", "4F2A9C01"))
      << function << ": RPC call failed with code " << status;
  // Set after the log line, since system calls made while logging could overwrite the thread's
  // last error.
  platform::SetLastError(static_cast<platform::DWORD>(status));
  throw rpc_call_failed(function, status);
}

}  // namespace impl
}  // namespace qel::event_routing::rpc
