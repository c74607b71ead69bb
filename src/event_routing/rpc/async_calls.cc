/*
 * Starts asynchronous RPC calls for events, requests and snowballs and turns each into a task
 * whose result is the call's reply or error code. A sender packs the arguments and passes them to
 * begin_call, which starts the procedure and, if that succeeds, has a task wait on the call's
 * event. When the event fires or the time-out passes, complete_call collects the reply and lets
 * the reader copy the out values. Event, async state and arguments are shared by the copies of the
 * call object, so they last as long as the waiting task needs them.
 */
#include "event_routing/rpc/async_calls.h"

#include "event_routing/rpc/call_args.h"
#include "event_routing/rpc/interfaces.h"
#include "platform/errhandlingapi.h"
#include "platform/synchapi.h"
#include "root/exceptions.h"
#include "root/modules.h"
#include "tasklib/tasks_module.h"
#include "tasklib/wait_object_task.h"

namespace qel::event_routing::rpc::impl {
namespace {

using platform::DWORD;

// The completion of a call whose event fired or whose time-out passed. A call still running
// (time-out, or the task executed before its wait fired) is cancelled abortively first.
DWORD complete_call(const RpcAsyncStateWithEvent& call, bool timed_out, const out_reader& read_outs) {
  const platform::HANDLE event = call.event->get();
  // A wait of 0 only probes. If the time-out passed but the reply came in meanwhile, the call is
  // not cancelled and its real reply is returned.
  if (platform::WaitForSingleObject(event, 0) != platform::WAIT_OBJECT_0) {
    platform::RpcAsyncCancelCall(call.state.get(), platform::TRUE);
    // The runtime may use the state and arguments until it signals the event, so completion waits
    // for that even after an abortive cancel.
    platform::WaitForSingleObject(event, platform::INFINITE);
  }
  platform::LONG reply = 0;
  const platform::RPC_STATUS status = platform::RpcAsyncCompleteCall(call.state.get(), &reply);
  // The out arguments hold values only after a successful completion; on failure the reader is not
  // run.
  if (status == platform::RPC_S_OK) {
    if (read_outs) read_outs(*call.args);
    return static_cast<DWORD>(reply);
  }
  // After a time-out the status would merely tell of the cancellation, so the caller gets
  // RPC_S_CALL_TIMED_OUT instead.
  return timed_out ? static_cast<DWORD>(platform::RPC_S_CALL_TIMED_OUT) : static_cast<DWORD>(status);
}

// Starts the call; what the runtime raises while starting is the start result.
started_call begin_call(const RpcAsyncStateWithEvent& call, const std::string& name,
                        platform::RPC_BINDING_HANDLE binding, const platform::rpc_interface& interface_spec,
                        platform::ULONG procedure, const std::shared_ptr<tasklib::task_container>& container,
                        std::int64_t timeout, out_reader read_outs) {
  platform::RPC_STATUS status = platform::RPC_S_OK;
  try {
    status = platform::RpcAsyncCallProcedure(call.state.get(), binding, &interface_spec, procedure, call.args.get());
  } catch (const platform::rpc_exception& failure) {
    // Only RPC exceptions become a status; others leave the function.
    status = failure.status();
  }
  // A call that did not start will not signal its event, so no wait is registered. A status of
  // 1722 gives the start result 1722 and a task already ended with 1722, and read_outs is dropped
  // unused.
  if (status != platform::RPC_S_OK) {
    const auto code = static_cast<DWORD>(status);
    return {code, tasklib::make_ended_task<DWORD>(tasklib::get_global_task_processor(), code)};
  }
  return {0, RegisterAsyncCompleteCall(name, call, container, timeout, std::move(read_outs))};
}

}  // namespace

RpcAsyncStateWithEvent RpcAsyncStateWithEvent::Create() {
  RpcAsyncStateWithEvent call;
  // Manual reset matters: an auto-reset event would be consumed by the task's wait, and the probe
  // in complete_call would then cancel a finished call.
  const platform::HANDLE event = platform::CreateEventW(nullptr, platform::TRUE, platform::FALSE, nullptr);
  if (event == nullptr) exceptions::throw_last_error("::CreateEvent failed.");
  // The handle gets its owner before the initialization below, which can throw.
  call.event = std::make_shared<handles::unique_handle<handles::kernel_traits>>(event);
  call.state = std::make_shared<platform::RPC_ASYNC_STATE>();
  const platform::RPC_STATUS status =
      platform::RpcAsyncInitializeHandle(call.state.get(), sizeof(platform::RPC_ASYNC_STATE));
  if (status != platform::RPC_S_OK) throw exceptions::error(status, "::RpcAsyncInitializeHandle failed.");
  call.state->UserInfo = nullptr;
  call.state->NotificationType = platform::RpcNotificationTypeEvent;
  // The state holds the bare handle, so the shared owner must outlive the call.
  call.state->u.hEvent = event;
  call.args = std::make_shared<std::vector<platform::rpc_arg>>();
  return call;
}

tasklib::task<DWORD> RegisterAsyncCompleteCall(const std::string& name, const RpcAsyncStateWithEvent& call,
                                               const std::shared_ptr<tasklib::task_container>& container,
                                               std::int64_t timeout, out_reader read_outs) {
  // Capturing the call by value keeps its event, state and arguments alive until the completion
  // has run.
  auto completion = [call, read_outs = std::move(read_outs)](bool timed_out) {
    return complete_call(call, timed_out, read_outs);
  };
  auto task = std::make_shared<tasklib::detail::task_with_wait_object_with_wait_result<DWORD, decltype(completion)>>(
      name, tasklib::get_global_task_processor(), std::move(completion), root::get_module_handle_from_address(nullptr));
  task->set_task_container(tasklib::low_level_container_of(container));
  // Registration comes last because the call is already running: its event may be set by now, and
  // the completion could start at once.
  task->Register(call.event->get(), timeout);
  return tasklib::task<DWORD>(task);
}

started_call CallSendEvent(const RpcAsyncStateWithEvent& call, const std::string& name, void* context,
                           const std::string& path, const payload& data, const std::vector<std::uint8_t>& parameters,
                           const std::shared_ptr<tasklib::task_container>& container, std::int64_t timeout) {
  *call.args = EventArgs(true, context, path, data, parameters);
  // An event has no out values, hence the empty reader.
  return begin_call(call, name, nullptr, kInterfaceE, procs::e_event, container, timeout, {});
}

started_call CallSendRequest(void* context, const std::string& path, const payload& input,
                             const std::vector<std::uint8_t>& parameters, std::shared_ptr<request_reply> reply,
                             const std::shared_ptr<tasklib::task_container>& container, std::int64_t timeout) {
  // A failure to create the event or state throws here, before anything is started, rather than
  // appearing as a start result.
  const RpcAsyncStateWithEvent call = RpcAsyncStateWithEvent::Create();
  *call.args = RequestArgs(true, context, path, input, parameters);
  // The reader shares ownership of the reply, so the caller may let go of it early. It is filled
  // during completion and stays untouched if the call fails; a null reply discards the out values.
  auto read = [reply = std::move(reply)](const std::vector<platform::rpc_arg>& args) {
    if (reply) *reply = RequestReplyOf(args);
  };
  return begin_call(call, "CallSendRequest " + path, nullptr, kInterfaceE, procs::e_request, container, timeout,
                    std::move(read));
}

started_call CallSendSnowball(void* context, const std::string& path, const payload& input, const payload& output,
                              const payload& error, const std::vector<std::uint8_t>& parameters,
                              std::shared_ptr<snowball_reply> reply,
                              const std::shared_ptr<tasklib::task_container>& container, std::int64_t timeout) {
  const RpcAsyncStateWithEvent call = RpcAsyncStateWithEvent::Create();
  *call.args = SnowballArgs(true, context, path, input, output, error, parameters);
  // As with requests, the reply is written only on success and should be read after the task has
  // ended.
  auto read = [reply = std::move(reply)](const std::vector<platform::rpc_arg>& args) {
    if (reply) *reply = SnowballReplyOf(args);
  };
  return begin_call(call, "CallSendSnowball " + path, nullptr, kInterfaceE, procs::e_snowball, container, timeout,
                    std::move(read));
}

started_call CallSendAdHocEvent(const RpcAsyncStateWithEvent& call, const std::string& name,
                                platform::RPC_BINDING_HANDLE binding, const std::string& path, const payload& data,
                                const std::vector<std::uint8_t>& parameters,
                                const std::shared_ptr<tasklib::task_container>& container, std::int64_t timeout) {
  *call.args = EventArgs(false, nullptr, path, data, parameters);
  // Unlike the other senders, this one has no context handle: the explicit binding selects the
  // server, and the arguments are packed with a null context.
  return begin_call(call, name, binding, kInterfaceD, procs::d_ad_hoc_event, container, timeout, {});
}

}  // namespace qel::event_routing::rpc::impl
