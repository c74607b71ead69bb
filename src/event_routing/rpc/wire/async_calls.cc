/*
 * Starts asynchronous RPC calls and turns the end of each into the value of a task. A call's
 * state, event and arguments are shared by its starter and its completion task, which keeps them
 * alive until the runtime has finished with them. Event calls complete through a registered wait
 * on the event; request and snowball calls leave the task to the starting thread, which must pass
 * the result to AwaitCall. On both routes the same completion code cancels a call still running,
 * collects the status and copies the reply out.
 */
#include "event_routing/rpc/wire/async_calls.h"

#include <algorithm>

#include "event_routing/rpc/wire/call_args.h"
#include "event_routing/rpc/wire/interfaces.h"
#include "platform/errhandlingapi.h"
#include "platform/synchapi.h"
#include "root/exceptions.h"
#include "root/modules.h"
#include "tasklib/tasks_module.h"
#include "tasklib/waits/wait_object_task.h"

namespace qel::event_routing::rpc::impl {
namespace {

using platform::DWORD;

// The completion of a call whose event fired or whose time-out passed. A call still running
// (time-out, or the task executed before its wait fired) is cancelled abortively first.
DWORD complete_call(const RpcAsyncStateWithEvent& call, bool timed_out, const out_reader& read_outs) {
  const platform::HANDLE event = call.event->get();
  // The event is only polled here. It is manual reset, so an earlier wait that saw it signalled
  // has not used the signal up.
  if (platform::WaitForSingleObject(event, 0) != platform::WAIT_OBJECT_0) {
    platform::RpcAsyncCancelCall(call.state.get(), platform::TRUE);
    // An abortive cancel does not itself finish the call. The runtime may use the state and the
    // arguments until it signals the event, so they must not be released before this wait returns.
    platform::WaitForSingleObject(event, platform::INFINITE);
  }
  platform::LONG reply = 0;
  const platform::RPC_STATUS status = platform::RpcAsyncCompleteCall(call.state.get(), &reply);
  if (status == platform::RPC_S_OK) {
    // The outs are valid only after a successful completion; on any failure the caller's reply
    // storage stays as it was.
    if (read_outs) read_outs(*call.args);
    return static_cast<DWORD>(reply);
  }
  // A call cancelled for its time-out completes with a failure status of its own, which is
  // replaced by the time-out code. A reply that arrived just before the cancel has already been
  // returned above as a success.
  return timed_out ? static_cast<DWORD>(platform::RPC_S_CALL_TIMED_OUT) : static_cast<DWORD>(status);
}

// Starts the call; what the runtime raises while starting is the start result.
// How the task of a started call is run: by a registered wait on the call's event, or by the
// thread that started it and waits for it (AwaitCall).
enum class completion { registered_wait, caller_waits };

started_call begin_call(const RpcAsyncStateWithEvent& call, const std::string& name,
                        platform::RPC_BINDING_HANDLE binding, const platform::rpc_interface& interface_spec,
                        platform::ULONG procedure, const std::shared_ptr<tasklib::task_container>& container,
                        std::int64_t timeout, out_reader read_outs,
                        completion completed_by = completion::registered_wait) {
  platform::RPC_STATUS status = platform::RPC_S_OK;
  // A caller that waits reads its reply itself: the connection's reader thread stays out of it.
  if (completed_by == completion::caller_waits) call.state->Flags |= platform::RPC_C_CALLER_AWAITS;
  // A failure to start may come as a returned status or as an RPC exception; both end up in the
  // same variable. Exceptions of other kinds pass on to the caller.
  try {
    status = platform::RpcAsyncCallProcedure(call.state.get(), binding, &interface_spec, procedure, call.args.get());
  } catch (const platform::rpc_exception& failure) {
    status = failure.status();
  }
  if (status != platform::RPC_S_OK) {
    // The event of a call that never started would not fire, so no completion task is made. The
    // caller gets a task that has already ended with the same code, and waiting on it returns at
    // once.
    const auto code = static_cast<DWORD>(status);
    return {code, tasklib::make_ended_task<DWORD>(tasklib::get_global_task_processor(), code)};
  }
  // No time-out is handed on here, as no wait is registered; AwaitCall applies the limit given to
  // it.
  if (completed_by == completion::caller_waits)
    return {0, MakeAsyncCompleteCall(name, call, container, std::move(read_outs))};
  return {0, RegisterAsyncCompleteCall(name, call, container, timeout, std::move(read_outs))};
}

}  // namespace

RpcAsyncStateWithEvent RpcAsyncStateWithEvent::Create() {
  RpcAsyncStateWithEvent call;
  // Manual reset matters because the event is looked at more than once: by the wait and again by
  // the completion. An auto-reset event would be cleared by the first look, and the completion
  // would then cancel a finished call.
  const platform::HANDLE event = platform::CreateEventW(nullptr, platform::TRUE, platform::FALSE, nullptr);
  if (event == nullptr) exceptions::throw_last_error("::CreateEvent failed.");
  // The handle gets its owner at once, so a failure in the steps below still closes it.
  call.event = std::make_shared<handles::unique_handle<handles::kernel_traits>>(event);
  call.state = std::make_shared<platform::RPC_ASYNC_STATE>();
  const platform::RPC_STATUS status =
      platform::RpcAsyncInitializeHandle(call.state.get(), sizeof(platform::RPC_ASYNC_STATE));
  if (status != platform::RPC_S_OK) throw exceptions::error(status, "::RpcAsyncInitializeHandle failed.");
  call.state->UserInfo = nullptr;
  call.state->NotificationType = platform::RpcNotificationTypeEvent;
  call.state->u.hEvent = event;
  // The list starts empty; each sending function fills it before it starts the call.
  call.args = std::make_shared<std::vector<platform::rpc_arg>>();
  return call;
}

std::shared_ptr<tasklib::detail::task_with_wait_object_base<DWORD>> MakeCompletionTask(
    const std::string& name, const RpcAsyncStateWithEvent& call,
    const std::shared_ptr<tasklib::task_container>& container, out_reader read_outs) {
  // The call is captured by value, which copies its shared pointers: the task alone keeps state,
  // event and arguments alive if the starter drops its own copy.
  auto completion = [call, read_outs = std::move(read_outs)](bool timed_out) {
    return complete_call(call, timed_out, read_outs);
  };
  auto task = std::make_shared<tasklib::detail::task_with_wait_object_with_wait_result<DWORD, decltype(completion)>>(
      name, tasklib::get_global_task_processor(), std::move(completion), root::get_module_handle_from_address(nullptr));
  // The task joins the container before anyone waits on it, so a cancellation of the container can
  // reach it from then on.
  task->set_task_container(tasklib::low_level_container_of(container));
  return task;
}

tasklib::task<DWORD> RegisterAsyncCompleteCall(const std::string& name, const RpcAsyncStateWithEvent& call,
                                               const std::shared_ptr<tasklib::task_container>& container,
                                               std::int64_t timeout, out_reader read_outs) {
  auto task = MakeCompletionTask(name, call, container, std::move(read_outs));
  // The call is already running, and its event may have fired before this line. The event stays
  // signalled, so the wait still sees it. The task is complete by now because the wait may run it
  // on another thread straight away.
  task->Register(call.event->get(), timeout);
  return tasklib::task<DWORD>(task);
}

tasklib::task<DWORD> MakeAsyncCompleteCall(const std::string& name, const RpcAsyncStateWithEvent& call,
                                           const std::shared_ptr<tasklib::task_container>& container,
                                           out_reader read_outs) {
  return tasklib::task<DWORD>(MakeCompletionTask(name, call, container, std::move(read_outs)));
}

// An interface E call goes by the context and has no binding of its own. The arguments must be in
// place before begin_call, which passes their address to the runtime. Nothing is read back, so the
// reader is empty.
started_call CallSendEvent(const RpcAsyncStateWithEvent& call, const std::string& name, void* context,
                           const std::string& path, const payload& data, const std::vector<std::uint8_t>& parameters,
                           const std::shared_ptr<tasklib::task_container>& container, std::int64_t timeout) {
  *call.args = EventArgs(true, context, path, data, parameters);
  return begin_call(call, name, nullptr, kInterfaceE, procs::e_event, container, timeout, {});
}

started_call CallSendRequest(const RpcAsyncStateWithEvent& call, void* context, const std::string& path,
                             const payload& input, const std::vector<std::uint8_t>& parameters,
                             std::shared_ptr<request_reply> reply,
                             const std::shared_ptr<tasklib::task_container>& container, std::int64_t timeout) {
  *call.args = RequestArgs(true, context, path, input, parameters);
  // The reader shares ownership of the reply storage, so a completion that runs late still writes
  // to live memory. A null reply means that the caller does not want the outs.
  auto read = [reply = std::move(reply)](const std::vector<platform::rpc_arg>& args) {
    if (reply) *reply = RequestReplyOf(args);
  };
  return begin_call(call, "CallSendRequest " + path, nullptr, kInterfaceE, procs::e_request, container, timeout,
                    std::move(read), completion::caller_waits);
}

started_call CallSendSnowball(const RpcAsyncStateWithEvent& call, void* context, const std::string& path,
                              const payload& input, const payload& output, const payload& error,
                              const std::vector<std::uint8_t>& parameters, std::shared_ptr<snowball_reply> reply,
                              const std::shared_ptr<tasklib::task_container>& container, std::int64_t timeout) {
  *call.args = SnowballArgs(true, context, path, input, output, error, parameters);
  // As with a request, the new output and error are copied out only when the call succeeds.
  auto read = [reply = std::move(reply)](const std::vector<platform::rpc_arg>& args) {
    if (reply) *reply = SnowballReplyOf(args);
  };
  return begin_call(call, "CallSendSnowball " + path, nullptr, kInterfaceE, procs::e_snowball, container, timeout,
                    std::move(read), completion::caller_waits);
}

// The time-out is in microseconds and the platform waits in milliseconds: 1500 becomes (1500 +
// 999) / 1000 = 2. Large values are capped at 0xFFFFFFFE, one below the value that means no limit,
// so a finite time-out never turns into an endless wait.
DWORD AwaitCall(const RpcAsyncStateWithEvent& call, const started_call& started, std::int64_t timeout) {
  if (started.first != 0) return started.first;
  // Milliseconds rounded up, so that a time-out never ends early.
  const DWORD milliseconds = timeout == tasklib::no_timeout
                                 ? platform::INFINITE
                                 : static_cast<DWORD>(std::min<std::int64_t>((timeout + 999) / 1000, 0xFFFFFFFE));
  // This thread reads the reply itself; a call that a cancellation has ended already is waited
  // for through its event.
  const platform::RPC_STATUS awaited = platform::RpcAsyncAwaitCall(call.state.get(), milliseconds);
  // Only these two outcomes count as completed; any other status from the wait is reported as a
  // time-out below.
  const bool completed = awaited == platform::RPC_S_OK ||
                         (awaited == platform::RPC_S_INVALID_BINDING &&
                          platform::WaitForSingleObject(call.event->get(), milliseconds) == platform::WAIT_OBJECT_0);
  // The task completes the call here: one still running (the time-out passed) is cancelled
  // abortively, so its late reply is dropped. A task that a cancellation ran already stays as it is.
  started.second->execute();
  // A cancellation may be running the task on another thread at this moment, so its end is awaited
  // before the value is read. No limit is needed, since the completion cancels a call that is
  // still running.
  started.second.wait(tasklib::no_timeout);
  // The time-out is judged by the wait above, not by the task, whose value may be the status of
  // the cancelled call. A reply that slips in between may have been written to the caller's
  // storage even though the time-out is returned.
  if (!completed) return static_cast<DWORD>(platform::RPC_S_CALL_TIMED_OUT);
  return started.second.get();
}

// The reverse of the interface E calls: the binding says where the call goes, and there is no
// context. It completes through a registered wait, as CallSendEvent does.
started_call CallSendAdHocEvent(const RpcAsyncStateWithEvent& call, const std::string& name,
                                platform::RPC_BINDING_HANDLE binding, const std::string& path, const payload& data,
                                const std::vector<std::uint8_t>& parameters,
                                const std::shared_ptr<tasklib::task_container>& container, std::int64_t timeout) {
  *call.args = EventArgs(false, nullptr, path, data, parameters);
  return begin_call(call, name, binding, kInterfaceD, procs::d_ad_hoc_event, container, timeout, {});
}

}  // namespace qel::event_routing::rpc::impl
