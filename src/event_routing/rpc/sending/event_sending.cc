// One event to one target: the queued record, the call over the target's secure context (the
// asynchronous one, else a task calling the synchronous procedure), its continuation with the
// single retry after a broken connection, the optional wait of the sender, and the monitors.
#include <atomic>
#include <chrono>

#include "event_routing/client.h"
#include "event_routing/remote/json_holders.h"
#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/module_state.h"
#include "event_routing/rpc/wire/call_args.h"
#include "event_routing/rpc/wire/client_calls.h"
#include "event_routing/rpc/wire/rpc_errors.h"
#include "log/log_client.h"
#include "root/format.h"
#include "root/text.h"
#include "tasklib/tasks_module.h"

#define QEL_SITE QEL_LOG_SITE("event_r_rpc", "B83D5F06")

namespace qel::event_routing::rpc::impl {
namespace {

using platform::DWORD;

// In microseconds, so 30 seconds. It bounds the call of an event whose sender does not wait.
constexpr std::int64_t kUnwaitedEventTimeout = 30'000'000;
constexpr unsigned long kCancelled = 1223;         // ERROR_CANCELLED
constexpr unsigned long kNoContext = 1722;         // RPC_S_SERVER_UNAVAILABLE
constexpr unsigned long kFailedAfterRetry = 1726;  // RPC_S_CALL_FAILED_DNE
// The status for data that cannot be serialized, given both as the start status and as the result
// of an already ended task.
constexpr DWORD kInvalidParameter = 87;

void log_failure(const std::exception& failure, const std::string& text) {
  log::LogException(FailureLevel(failure), QEL_SITE, failure, text.c_str());
}

std::atomic<void (*)(const std::string&, unsigned long)> g_delivery_observer{nullptr};

void observe(const std::string& path, unsigned long result) {
  // The pointer is loaded once into a local, so resetting the observer from another thread cannot
  // make it null between the test and the call.
  if (auto* observer = g_delivery_observer.load()) observer(path, result);
}

// Tells whether an outcome arrived in time. A stored exception makes the future ready too, and
// since the value is not fetched here, a failed delivery counts as finished and does not throw at
// the sender.
bool wait_for(std::future<unsigned long>& delivered, std::int64_t timeout) {
  if (timeout == tasklib::no_timeout) {
    delivered.wait();
    return true;
  }
  return delivered.wait_for(std::chrono::microseconds(timeout)) == std::future_status::ready;
}

}  // namespace

// Only the low 32 bits count, and all ones means no limit: 1500 gives 1,500,000 microseconds, and
// -1 becomes 0xFFFFFFFF and so no_timeout. Widening before the multiplication keeps the largest
// finite value, 4,294,967,294 ms, from overflowing.
std::int64_t TimeoutFromMilliseconds(std::int64_t number) {
  const auto low = static_cast<std::uint32_t>(number);
  if (low == 0xFFFFFFFFu) return tasklib::no_timeout;
  return static_cast<std::int64_t>(low) * 1000;
}

// A record dropped before its outcome is known, for example because an exception unwound the send,
// still releases a waiting sender, with the cancelled status.
RpcEndpoint::delivery_promise::~delivery_promise() {
  if (pending_) fulfil(kCancelled);
}

void RpcEndpoint::delivery_promise::fulfil(unsigned long result) {
  // The first outcome wins: pending_ is cleared on entry, so a later fulfil or fail, or the
  // destructor, does nothing. Setting a promise twice would throw.
  if (!std::exchange(pending_, false)) return;
  observe(path_, result);
  promise_.set_value(result);
}

void RpcEndpoint::delivery_promise::fail(std::exception_ptr failure) {
  if (!std::exchange(pending_, false)) return;
  // A failure by exception has no status of its own, so the observer is given 0xFFFFFFFF. As in
  // fulfil, it is told before the waiter can wake.
  observe(path_, 0xFFFFFFFFu);
  promise_.set_exception(std::move(failure));
}

void RpcEndpoint::SendEvent(const full_endpoint_descr& target, outgoing_message& message,
                            const serialization::const_holder_ptr& data) {
  try {
    if (!PrepareForTarget(message, target)) return;
    const auto synchronous = message.parameters.find(parameter_names::synchronous);
    // The presence of the parameter makes the sender wait; its number is just the time-out in
    // milliseconds. That time-out also becomes the one of the call.
    const bool waits = synchronous != message.parameters.end();
    QueuedEvent record{target, message.path, {}, {}, 0, delivery_promise(message.path), {}, 0};
    record.data = data;
    record.parameters = message.binary;
    record.timeout = waits ? TimeoutFromMilliseconds(synchronous->second.number) : kUnwaitedEventTimeout;
    if (TargetWantsJson(data, target)) {
      serialization::holder_ptr json;
      if (!TryDataToJsonHolder(data, json))
        throw exceptions::error("could not convert data for {} to json", message.path);
      // Data and parameters are converted together so the target gets both in the same form.
      // Failed conversion has already thrown to the handler below, which logs it and sends
      // nothing.
      record.parameters = WithCustomAsJson(record.parameters);
      record.data = json;
    }
    record.start = perfstats::TimePoint::now();
    // The future and the time-out are taken out first, because the record is moved away by the
    // next call.
    std::future<unsigned long> delivered = record.promise.get_future();
    const std::int64_t timeout = record.timeout;
    SendQueuedEvent(std::move(record), true);
    // Running out of time ends the wait but not the send: the record belongs to the call's
    // continuation by now and completes there.
    if (!waits || wait_for(delivered, timeout)) return;
    log::Stream(log::level::info, QEL_SITE)
        << root::format("event {} being sent from {} to {} synchronously didn't finish in allocated time", message.path,
                        root::to_narrow(GetEndpointName()), root::to_narrow(target.endpoint_name));
  } catch (const std::exception& failure) {
    log_failure(failure, "qel::event_routing::rpc::impl::RpcEndpoint::SendEvent");
  }
}

void RpcEndpoint::SendQueuedEvent(QueuedEvent record, bool retry_allowed) {
  const std::shared_ptr<SecureContextWrapper> context = GetSecureContext(record.target);
  // The v1 context is required even when the call will go over v5. A target without it is treated
  // as unreachable and is not retried.
  if (!context || context->context_v1() == nullptr) {
    log::Stream(log::level::debug, QEL_SITE)
        << root::format("couldn't create secure context for {}", root::to_narrow(record.target.endpoint_name));
    // Not delivered: the unreachable server's status, never a success.
    record.promise.fulfil(kNoContext);
    return;
  }
  const started_call started =
      SendEvent(context, record.path, record.data, record.parameters, task_container_, record.timeout);
  // The pair holds the status of starting the call and the task with its result. A nonzero start
  // status ends the send here, so no continuation is attached.
  if (started.first != 0) {
    log::Stream(log::level::error, QEL_SITE)
        << root::format("trying to send event {} to {} failed with error code {}", record.path,
                        root::to_narrow(record.target.id), started.first);
    record.promise.fulfil(started.first);
    return;
  }
  // Built in a statement of its own because the capture below moves the record, and its path with
  // it.
  const std::string name = record.path + " result_handler";
  // The continuation owns the record and a shared reference to the endpoint, so both live until
  // the result is examined. If it is destroyed without running, the promise's destructor reports
  // the cancellation.
  started.second.then(
      task_container_, name,
      [self = shared_from_this(), record = std::move(record), retry_allowed](const tasklib::task<DWORD>& call) mutable {
        self->CheckQueuedEventResult(call, record, retry_allowed);
      });
}

started_call RpcEndpoint::SendEvent(const std::shared_ptr<SecureContextWrapper>& context, const std::string& path,
                                    const serialization::const_holder_ptr& data,
                                    const std::vector<std::uint8_t>& parameters,
                                    const std::shared_ptr<tasklib::task_container>& container, std::int64_t timeout) {
  const serialization::IData* value = data ? data->GetData() : nullptr;
  if (value != nullptr && !value->IsSerializable()) {
    log::Stream(log::level::error, QEL_SITE)
        << root::format("trying to send unserializable data with event {} via RPC", path);
    return {kInvalidParameter,
            tasklib::make_ended_task<DWORD>(tasklib::get_global_task_processor(), kInvalidParameter)};
  }
  if (context->context_v5() == nullptr) {
    // Without a v5 context the synchronous procedure runs in a task, after this function has
    // returned. The body therefore holds its own copies of the path and parameters and shares the
    // context and data holder. The time-out is not used on this branch.
    auto body = [context, path, data, parameters]() -> DWORD {
      const payload sent = PayloadOf(data ? data->GetData() : nullptr);
      return static_cast<DWORD>(
          CallEventRoutingSafe([&] { return impl::SendEvent(context->context_v1(), path, sent, parameters); }));
    };
    auto task = tasklib::detail::make_task_object<tasklib::detail::task_with_proc<DWORD, decltype(body)>>(
        "er::rpc sending " + path + " via v1 ctx", std::move(body));
    task->set_task_container(tasklib::low_level_container_of(container));
    task->measure_run_times(true);  // the event monitors count the processor time of the send
    tasklib::get_global_task_processor()->Submit(task, false);
    // Status 0 says that the task was submitted; the result of the procedure comes through the
    // task.
    return {0, tasklib::task<DWORD>(task)};
  }
  const payload sent = PayloadOf(value);
  const RpcAsyncStateWithEvent call = RpcAsyncStateWithEvent::Create();
  return CallSendEvent(call, "CallSendEvent " + path, context->context_v5(), path, sent, parameters, container,
                       timeout);
}

void RpcEndpoint::CheckQueuedEventResult(const tasklib::task<DWORD>& call, QueuedEvent& record, bool retry_allowed) {
  const tasklib::run_statistics timing = call->get_timing();
  // The times are in units of 100 nanoseconds, so 30,000,000 units add 3 seconds. Adding rather
  // than assigning keeps the first attempt's share when the record goes through a retry.
  record.cpu_seconds += (timing.kernel_time + timing.user_time) / 10'000'000;
  // Checked before get(), so a cancelled call or a cancelled continuation ends without a retry and
  // without telling the monitors.
  if (call->is_cancelled() || tasklib::get_this_task_cancellation()->is_cancelled()) {
    record.promise.fulfil(kCancelled);
    return;
  }
  DWORD value = 0;
  try {
    value = call.get();
  } catch (const rpc_call_failed& failure) {
    if (retry_allowed) {
      // Dropping the broken context first makes the second attempt fetch a new one. Passing false
      // then limits the send to two attempts. The record keeps its start time, so the duration
      // covers both.
      OnPeerDisconnected(record.target);
      SendQueuedEvent(std::move(record), false);
      return;
    }
    log_failure(failure, root::format("Sending event {} to {} failed after retry.", record.path,
                                      root::to_narrow(record.target.id)));
    record.promise.fulfil(kFailedAfterRetry);
    return;
  } catch (const std::exception& failure) {
    log_failure(failure,
                root::format("Sending event {} to {} failed.", record.path, root::to_narrow(record.target.id)));
    // Here the future receives the exception itself, unlike the other outcomes, which give it a
    // status.
    record.promise.fail(std::current_exception());
    return;
  }
  if (value != 0) {
    log::Stream(log::level::warning, QEL_SITE) << root::format("Sending event {} to {} failed with error code {}",
                                                               record.path, root::to_narrow(record.target.id), value);
    record.promise.fulfil(value);
    return;
  }
  // The waiting sender is released before the monitors run, so they do not lengthen its wait. Only
  // a delivery with status 0 gets this far.
  record.promise.fulfil(0);
  NotifyEventMonitors(record);
}

void RpcEndpoint::NotifyEventMonitors(const QueuedEvent& record) {
  const std::shared_ptr<Module> owner = module_.lock();
  if (!owner) return;
  const EventMonitorHandlers::snapshot monitors = owner->EventMonitors()->GetMonitors();
  // Leaving early spares events without monitors the decoding of the parameters below.
  if (monitors.empty()) return;
  monitor::event_handling_info_2 info;
  info.attributes["send_by_rpc"] = {1, {}};
  info.attributes["rpc_endpoint"] = {0, root::to_narrow(full_descr_.connection_name)};
  info.attributes["target"] = {0, root::to_narrow(record.target.connection_name)};
  info.handlerInfo = monitor::handler_info{-2, root::to_narrow(record.target.connection_name)};
  info.cpuSec = static_cast<double>(record.cpu_seconds);
  // Counter ticks divided by ticks per second: 5,000,000 ticks at a frequency of 10,000,000 give
  // 0.5 seconds.
  info.durationSec =
      static_cast<double>(perfstats::TimePoint::now().counter - record.start.counter) / perfstats::qpc_frequency();
  // The record holds its parameters as bytes, so they are decoded again for the monitors. After a
  // JSON conversion the monitors see the converted data and parameters, the ones that were sent.
  const routing_parameters parameters =
      GetModule()->RoutingParametersFromBytes(record.parameters.data(), record.parameters.size());
  owner->EventMonitors()->Notify(monitors, record.path, record.data, parameters, info);
}

#if QEL_TEST_HOOKS
namespace testing {
// Takes a plain function pointer, so a lambda passed here cannot capture. Null switches the
// observation off.
void set_delivery_observer(void (*observer)(const std::string& path, unsigned long result)) {
  g_delivery_observer.store(observer);
}
}  // namespace testing
#endif

}  // namespace qel::event_routing::rpc::impl
