// Asynchronous client calls of interfaces D and E: each runs as a wait-object task of the task
// library on the call's event and ends with the call's result, with 1460 after a time-out (the
// call is then cancelled abortively), or with the failure status of the call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/rpcasync.h"
#include "root/handles.h"
#include "tasklib/tasks/task.h"
#include "tasklib/tasks/task_container.h"

namespace qel::event_routing::rpc {

// A data value as it travels: its type name and its bytes.
struct payload {
  std::string type;
  std::vector<std::uint8_t> bytes;

  bool operator==(const payload&) const = default;
};

// What a request call brings back (into the caller's storage, once its task has ended).
struct request_reply {
  payload output;
  payload error;
};

// What a snowball call brings back.
struct snowball_reply {
  payload new_output;
  payload new_error;
};

namespace impl {

// The state of one asynchronous call, its event (manual reset, created unsignalled) and the
// call's arguments, which must live until the call has completed.
struct RpcAsyncStateWithEvent {
  // qel::exceptions::error with the last error "::CreateEvent failed." or with the status
  // "::RpcAsyncInitializeHandle failed.".
  static RpcAsyncStateWithEvent Create();

  std::shared_ptr<platform::RPC_ASYNC_STATE> state;
  std::shared_ptr<handles::unique_handle<handles::kernel_traits>> event;
  std::shared_ptr<std::vector<platform::rpc_arg>> args;
};

// How the completion hands the outs of a finished call to the caller's storage.
using out_reader = std::function<void(const std::vector<platform::rpc_arg>& args)>;

// The task of a started call, registered in the container, waiting for the call's event until
// the time-out (microseconds; tasklib::no_timeout: no limit). qel::exceptions::error when the
// wait cannot be registered.
tasklib::task<platform::DWORD> RegisterAsyncCompleteCall(const std::string& name, const RpcAsyncStateWithEvent& call,
                                                         const std::shared_ptr<tasklib::task_container>& container,
                                                         std::int64_t timeout, out_reader read_outs = {});

// The same task without a registered wait: the thread that started the call runs it (AwaitCall),
// or a cancellation of the container does.
tasklib::task<platform::DWORD> MakeAsyncCompleteCall(const std::string& name, const RpcAsyncStateWithEvent& call,
                                                     const std::shared_ptr<tasklib::task_container>& container,
                                                     out_reader read_outs = {});

// The start result (0 or the status that kept the call from starting) and the task of the call's
// result (for a call that did not start: a task ended with the same status).
using started_call = std::pair<platform::DWORD, tasklib::task<platform::DWORD>>;

// Interface E procedure 2; the caller gives the state and the task name.
started_call CallSendEvent(const RpcAsyncStateWithEvent& call, const std::string& name, void* context,
                           const std::string& path, const payload& data, const std::vector<std::uint8_t>& parameters,
                           const std::shared_ptr<tasklib::task_container>& container, std::int64_t timeout);
// Interface E procedure 3 with the caller's state, named "CallSendRequest <path>"; the reply is
// written when the call completes. Its caller waits for it with AwaitCall, which runs the task.
started_call CallSendRequest(const RpcAsyncStateWithEvent& call, void* context, const std::string& path,
                             const payload& input, const std::vector<std::uint8_t>& parameters,
                             std::shared_ptr<request_reply> reply,
                             const std::shared_ptr<tasklib::task_container>& container, std::int64_t timeout);
// Interface E procedure 4 with the caller's state, named "CallSendSnowball <path>"; awaited as a
// request is.
started_call CallSendSnowball(const RpcAsyncStateWithEvent& call, void* context, const std::string& path,
                              const payload& input, const payload& output, const payload& error,
                              const std::vector<std::uint8_t>& parameters, std::shared_ptr<snowball_reply> reply,
                              const std::shared_ptr<tasklib::task_container>& container, std::int64_t timeout);
// The wait of the thread that started a request or snowball call for its result, up to the
// time-out (microseconds; tasklib::no_timeout: no limit): the start status when it did not start;
// else the call's task runs on this thread (unless a cancellation of the container ran it): 1460
// when the time-out passed first (the call is then cancelled abortively), else the task's value.
// No other thread takes part in the completion.
platform::DWORD AwaitCall(const RpcAsyncStateWithEvent& call, const started_call& started, std::int64_t timeout);

// Interface D procedure 0 over a binding; the caller gives the state and the task name.
started_call CallSendAdHocEvent(const RpcAsyncStateWithEvent& call, const std::string& name,
                                platform::RPC_BINDING_HANDLE binding, const std::string& path, const payload& data,
                                const std::vector<std::uint8_t>& parameters,
                                const std::shared_ptr<tasklib::task_container>& container, std::int64_t timeout);

}  // namespace impl
}  // namespace qel::event_routing::rpc
