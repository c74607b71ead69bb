/*
 * Lists the endpoints that the endpoint mapper knows for interface D and sends ad-hoc events to
 * them. EnumerateEndpoints is the base: DiscoverEndpoints collects its entries, and
 * BroadcastAdHocEvent makes a binding for each one and passes it to SendAdHocEvent. That function
 * only starts an asynchronous call, which is then tracked in the caller's task container.
 */
#include "event_routing/rpc/resending/discovery.h"

#include "event_routing/rpc/endpoint/endpoint_descr.h"
#include "event_routing/rpc/wire/async_calls.h"
#include "event_routing/rpc/wire/bindings.h"
#include "event_routing/rpc/wire/call_args.h"
#include "event_routing/rpc/wire/interfaces.h"
#include "event_routing/rpc/wire/rpc_errors.h"
#include "root/exceptions.h"

namespace qel::event_routing::rpc::impl {
namespace {

// In microseconds: 300'000'000 / 1'000'000 = 300 s.
constexpr std::int64_t kAdHocTimeout = 300'000'000;

// Ends the endpoint-mapper inquiry with its scope.
class inquiry_guard {
 public:
  // Takes over an inquiry that was begun successfully; copying is deleted so that it is ended
  // once.
  explicit inquiry_guard(platform::RPC_EP_INQ_HANDLE inquiry) : inquiry_(inquiry) {}
  ~inquiry_guard() { platform::RpcMgmtEpEltInqDone(&inquiry_); }
  inquiry_guard(const inquiry_guard&) = delete;
  inquiry_guard& operator=(const inquiry_guard&) = delete;

 private:
  platform::RPC_EP_INQ_HANDLE inquiry_;
};

// The entry as an endpoint of session 0: the endpoint name of its binding, plain, its object.
full_endpoint_descr entry_of(platform::RPC_BINDING_HANDLE binding, const platform::GUID& object) {
  const full_endpoint_descr described = DescribeCallBinding(binding);
  return FullDescrForSession(endpoint_descr{described.endpoint_name, plain, object}, 0);
}

}  // namespace

// Every failure ends the listing without a report, so a caller cannot tell "no endpoints" from
// "the mapper could not be asked".
void EnumerateEndpoints(const endpoint_action& action) {
  platform::RPC_IF_ID interface_id{};
  if (platform::RpcIfInqId(&kInterfaceD, &interface_id) != platform::RPC_S_OK) return;
  platform::RPC_EP_INQ_HANDLE inquiry = nullptr;
  // The null binding asks the mapper of the local machine; entries match by interface, whatever
  // their version.
  if (platform::RpcMgmtEpEltInqBegin(nullptr, platform::RPC_C_EP_MATCH_BY_IF, &interface_id, platform::RPC_C_VERS_ALL,
                                     nullptr, &inquiry) != platform::RPC_S_OK)
    return;
  // Created only after a successful begin; it also ends the inquiry when the action throws.
  const inquiry_guard ends(inquiry);
  for (;;) {
    platform::RPC_BINDING_HANDLE next = nullptr;
    platform::GUID object{};
    // 1772 (no more entries) is the normal end.
    if (platform::RpcMgmtEpEltInqNextW(inquiry, nullptr, &next, &object, nullptr) != platform::RPC_S_OK) return;
    // Owns the handle for this round only: an action that wants to use the binding later must make
    // its own.
    const binding_handle binding(next);
    action(entry_of(binding.get(), object), binding.get());
  }
}

std::vector<full_endpoint_descr> DiscoverEndpoints() {
  std::vector<full_endpoint_descr> found;
  EnumerateEndpoints(
      [&found](const full_endpoint_descr& entry, platform::RPC_BINDING_HANDLE) { found.push_back(entry); });
  return found;
}

void BroadcastAdHocEvent(const std::string& path, const serialization::const_holder_ptr& data,
                         const std::vector<std::uint8_t>& parameters,
                         const std::shared_ptr<tasklib::task_container>& calls) {
  const serialization::IData* value = data ? data->GetData() : nullptr;
  // The mapper's handle is ignored and a new one is made from the description. A return inside the
  // lambda leaves only the current entry; the listing goes on.
  EnumerateEndpoints([&](const full_endpoint_descr& entry, platform::RPC_BINDING_HANDLE) {
    try {
      // A binding that cannot be made stays null: the send then fails in the runtime.
      const binding_handle binding(CreateBindingHandle(entry));
      // Null data passes this test and is sent as an event without data.
      if (value != nullptr && !value->IsSerializable()) return;
      SendAdHocEvent(binding.get(), path, value, parameters, calls);
    } catch (const std::exception&) {
      // Every target is tried; one that fails changes nothing for the others.
    }
  });
}

// For null data the payload has an empty type name and no bytes. Each send creates its own call
// state. A failure to start throws, which BroadcastAdHocEvent swallows for each target; direct
// callers must handle it themselves.
void SendAdHocEvent(platform::RPC_BINDING_HANDLE binding, const std::string& path, const serialization::IData* data,
                    const std::vector<std::uint8_t>& parameters,
                    const std::shared_ptr<tasklib::task_container>& calls) {
  const payload value = PayloadOf(data);
  const RpcAsyncStateWithEvent call = RpcAsyncStateWithEvent::Create();
  CallEventRoutingSafe([&] {
    return CallSendAdHocEvent(call, "SendAdHocEvent " + path, binding, path, value, parameters, calls, kAdHocTimeout);
  });
}

}  // namespace qel::event_routing::rpc::impl
