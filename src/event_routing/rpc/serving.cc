#include "event_routing/rpc/serving.h"

#include <string>

#include "event_routing/rpc/interfaces.h"
#include "tasklib/runnable.h"

namespace qel::event_routing::rpc::impl {
namespace {

// After an Event, Request, Snowball or AdHocEvent, on every path: a handler must not leave the
// runtime's thread impersonating its caller.
class revert_after_serving {
 public:
  explicit revert_after_serving(const platform::rpc_arg& path) : path_(path.bytes) {}
  ~revert_after_serving() { tasklib::runnable::revert_leftover_impersonation(path_); }
  revert_after_serving(const revert_after_serving&) = delete;
  revert_after_serving& operator=(const revert_after_serving&) = delete;

 private:
  std::string path_;
};

}  // namespace

// PROVISIONAL: the RPC module (its accepting flag, connection table and endpoints) comes with its
// own issue; until then no call reaches an endpoint, and every routine marked so below answers as
// for a module that does not accept calls: 641, a null context, empty outs, nothing done.

void SetOutEmpty(std::vector<platform::rpc_arg>& args, unsigned type) {
  args[type].bytes.clear();
  args[type].null = false;
  args[type + 1].bytes.clear();
  args[type + 1].null = true;
  args[type + 2].number = 0;
}

// PROVISIONAL
void ServeConnect(platform::rpc_server_call& call) { call.args.back().context = nullptr; }

// PROVISIONAL
void ServeConfirmSecureContext(platform::rpc_server_call&) {}

// PROVISIONAL
void ServeDisconnect(platform::rpc_server_call& call) { call.args[0].context = nullptr; }

// PROVISIONAL
void RunDownContext(void*) {}

// PROVISIONAL
void ServeEvent(platform::rpc_server_call& call) {
  const revert_after_serving revert(call.args[params::event_path]);
  call.result = results::not_accepting;
}

// PROVISIONAL
void ServeRequest(platform::rpc_server_call& call) {
  const revert_after_serving revert(call.args[params::request_path]);
  SetOutEmpty(call.args, params::request_output_type);
  SetOutEmpty(call.args, params::request_error_type);
  call.result = results::not_accepting;
}

// PROVISIONAL
void ServeSnowball(platform::rpc_server_call& call) {
  const revert_after_serving revert(call.args[params::snowball_path]);
  SetOutEmpty(call.args, params::snowball_new_output_type);
  SetOutEmpty(call.args, params::snowball_new_error_type);
  call.result = results::not_accepting;
}

// PROVISIONAL
void ServeAskForResending(platform::rpc_server_call& call) { call.result = results::not_accepting; }

// PROVISIONAL
void ServeConnectBack(platform::rpc_server_call&) {}

// PROVISIONAL
void ServeServedHere(platform::rpc_server_call&) {}

// PROVISIONAL
void ServeAdHocEvent(platform::rpc_server_call& call) {
  const revert_after_serving revert(call.args[params::event_path - 1]);
  call.result = results::not_accepting;
}

// Interface E procedures 5 and 6 are not implemented: empty outs, 0x80004001.
void ServeRequestWithoutContext(platform::rpc_server_call& call) {
  SetOutEmpty(call.args, params::request_output_type - 1);
  SetOutEmpty(call.args, params::request_error_type - 1);
  call.result = results::not_implemented;
}

void ServeSnowballWithoutContext(platform::rpc_server_call& call) {
  SetOutEmpty(call.args, params::snowball_new_output_type - 1);
  SetOutEmpty(call.args, params::snowball_new_error_type - 1);
  call.result = results::not_implemented;
}

}  // namespace qel::event_routing::rpc::impl
