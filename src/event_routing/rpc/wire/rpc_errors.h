// The exceptions of the RPC bridge, and the client call wrappers that turn a runtime failure of
// an event, request or snowball call into rpc_call_failed (the sender retries once on it).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "log/levels.h"
#include "platform/rpcndr.h"
#include "root/exceptions.h"
#include "serialization/data.h"

namespace qel::event_routing::rpc {

// "Rpc call failed in <function> function.", with the status of the failed call as code.
class rpc_call_failed : public exceptions::error {
 public:
  rpc_call_failed(const char* function, std::int32_t code);
  rpc_call_failed(const rpc_call_failed&) = default;
  ~rpc_call_failed() override;
};

// "event_routing::rpc: Module has been already initialized", code -1.
class module_already_initialized : public exceptions::error {
 public:
  module_already_initialized();
  module_already_initialized(const module_already_initialized&) = default;
  ~module_already_initialized() override;
};

// A call came back with an error value; copies share its holder.
class remote_exception_data_exception : public std::exception {
 public:
  remote_exception_data_exception(std::string message, serialization::const_holder_ptr error)
      : message_(std::move(message)), error_(std::move(error)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const serialization::const_holder_ptr& error() const noexcept { return error_; }

 private:
  std::string message_;
  serialization::const_holder_ptr error_;
};

namespace impl {
// The level at which a caught failure is logged with its exception: fatal for a
// qel::exceptions::fatal, error otherwise.
inline log::Level FailureLevel(const std::exception& failure) {
  return dynamic_cast<const exceptions::fatal*>(&failure) != nullptr ? log::level::fatal : log::level::error;
}

// Logs "<function>: RPC call failed with code <status>" (info, "event_r_rpc"), sets the
// thread's last error to the status and throws rpc_call_failed.
[[noreturn]] void RpcCallFailed(const char* function, platform::RPC_STATUS status);
}  // namespace impl

namespace impl {
// A runtime failure during `call` becomes rpc_call_failed under the wrapper's name.
template <typename F>
auto CallRoutingSafe(const char* wrapper, F& call) {
  try {
    return call();
  } catch (const platform::rpc_exception& failure) {
    RpcCallFailed(wrapper, failure.status());
  }
}
}  // namespace impl

// The calls that carry an event (also an ad-hoc event), a request, a snowball.
template <typename F>
auto CallEventRoutingSafe(F&& call) {
  return impl::CallRoutingSafe("qel::event_routing::rpc::CallEventRoutingSafe", call);
}
template <typename F>
auto CallRequestRoutingSafe(F&& call) {
  return impl::CallRoutingSafe("qel::event_routing::rpc::CallRequestRoutingSafe", call);
}
template <typename F>
auto CallSnowballRoutingSafe(F&& call) {
  return impl::CallRoutingSafe("qel::event_routing::rpc::CallSnowballRoutingSafe", call);
}

}  // namespace qel::event_routing::rpc
