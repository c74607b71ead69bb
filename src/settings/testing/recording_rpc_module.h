// An RPC module for the settings tests: the settings test program does not link the bridge, so
// this module fills event routing's slot. Its main endpoint exists only while a test says so, and
// records what is broadcast through it, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event_routing/rpc_module_slot.h"
#include "lifetime/longevities.h"
#include "mi/module_lifetime.h"
#include "mi/module_wrapper.h"
#include "root/exceptions.h"
#include "serialization/holders.h"

namespace qel::settings::testing {

// Records broadcasts so that a test can wait for them and inspect them. A ScopedRecordingEndpoint
// puts a fresh endpoint into a process-wide slot, RecordingRpcModule::GetEndpoint hands it to the
// code under test, and BroadcastEvent appends to the list that Sent, SentPaths and WaitFor read.
// Two locks are involved: recording_endpoint_lock() guards which endpoint is current, and the
// endpoint's own lock_ guards its list. The rest of the interface does nothing or returns neutral
// values, except CreateEndpoint, which throws.
class RecordingEndpoint final : public mi::Exportable<event_routing::rpc::IRpcEndpoint> {
 public:
  using endpoint_descr = event_routing::rpc::endpoint_descr;
  using sessions_function = event_routing::rpc::sessions_function;
  using routing_parameters = event_routing::routing_parameters;
  using holder = serialization::const_holder_ptr;
  // Routing parameters are not kept, so a test can check the path and the data of an event but not
  // how it was routed.
  struct sent {
    std::string path;
    holder data;
  };

  // Returns a copy, so the caller can walk it without the lock while other threads go on
  // broadcasting.
  std::vector<sent> Sent() {
    std::lock_guard guard(lock_);
    return sent_;
  }
  std::vector<std::string> SentPaths() {
    std::vector<std::string> paths;
    // Goes through Sent() and takes no lock here: lock_ is not recursive, and holding it across
    // that call would deadlock.
    for (const sent& s : Sent()) paths.push_back(s.path);
    return paths;
  }

  // Whether `count` events were sent within the limit.
  bool WaitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock guard(lock_);
    // The count covers the events since the endpoint was made, not since this call. After two
    // broadcasts, WaitFor(2) returns true at once, while WaitFor(3) waits for one more and returns
    // false when the limit passes. Testing the size under the lock also means that an early
    // broadcast is not missed.
    return changed_.wait_for(guard, limit, [&] { return sent_.size() >= count; });
  }

  void BroadcastEvent(const std::string& path, const holder& data, const routing_parameters&) override {
    std::lock_guard guard(lock_);
    sent_.push_back({path, data});
    changed_.notify_all();
  }

  const endpoint_descr& GetEndpointDescr() const override { return descr_; }
  int GetTrustLevel() const override { return 0; }
  int GetRequestHandlerLevel() const override { return 0; }
  void AddAcceptedEventMask(const std::string&) override {}
  void AddAcceptedRequestOrSnoowballMask(const std::string&) override {}
  void ClearAllowedResendingMasks() override {}
  void AddAllowedEventResendingMask(const std::string&) override {}
  void AddAllowedRequestOrSnowballResendingMask(const std::string&) override {}
  void ResendTo(const std::string&, endpoint_descr, sessions_function) override {}
  void ResendEventsTo(const std::string&, endpoint_descr, sessions_function) override {}
  void ResendRequestsTo(const std::string&, endpoint_descr, sessions_function) override {}
  void ResendSnowwballsTo(const std::string&, endpoint_descr, sessions_function) override {}
  void ResendRequestsOrSnowwballsTo(const std::string&, endpoint_descr, sessions_function) override {}
  std::uint32_t AskToResendToMe(const std::string&, endpoint_descr, std::uint32_t) override { return 0; }
  void AskToResendEventsToMe(const std::string&, endpoint_descr, std::uint32_t) override {}
  void AskToResendRequestsAndSnowballsToMe(const std::string&, endpoint_descr, std::uint32_t) override {}
  void BroadcastEndPointInitializedEvent() override {}
  void BroadcastEvent(const endpoint_descr&, std::uint32_t, const std::string& path, const holder& data,
                      const routing_parameters& parameters) override {
    // The addressed form is recorded like the general one; its target is dropped, so the two look
    // alike in Sent().
    BroadcastEvent(path, data, parameters);
  }
  bool SendRequest(const std::string&, const holder&, serialization::holder_ptr&, serialization::holder_ptr&,
                   const routing_parameters&) override {
    // No request is handled here: the caller gets false and both output holders stay as they were.
    return false;
  }
  bool SendRequest(const endpoint_descr&, std::uint32_t, const std::string&, const holder&, serialization::holder_ptr&,
                   serialization::holder_ptr&, const routing_parameters&) override {
    return false;
  }
  void SendSnowball(const std::string&, const holder&, serialization::holder_ptr&, serialization::holder_ptr&,
                    const routing_parameters&) override {}
  void SendSnowball(const endpoint_descr&, std::uint32_t, const std::string&, const holder&, serialization::holder_ptr&,
                    serialization::holder_ptr&, const routing_parameters&) override {}
  bool IsConnectedTo(const std::wstring&) override { return false; }
  std::int64_t GetDefaultCallTimeout() override { return 0; }
  void SetDefaultCallTimeout(std::int64_t) override {}

 private:
  endpoint_descr descr_{};
  // Guards sent_; changed_ is notified whenever the list grows.
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<sent> sent_;
};

// The current endpoint, shared by the module object and the tests.
inline std::mutex& recording_endpoint_lock() {
  // A static local of an inline function is a single object across the program's source files, so
  // the module and the tests share the same lock and, below, the same slot.
  static std::mutex lock;
  return lock;
}
inline std::shared_ptr<RecordingEndpoint>& recording_endpoint() {
  // The function returns a bare reference and locks nothing; callers hold
  // recording_endpoint_lock() while they use it.
  static std::shared_ptr<RecordingEndpoint> endpoint;
  return endpoint;
}

class RecordingRpcModule final : public mi::Module<event_routing::rpc::IModule> {
 public:
  using endpoint_descr = event_routing::rpc::endpoint_descr;
  void Initialize(const endpoint_descr&, event_routing::rpc::RpcEndpointFlags, int, event_routing::rpc::trust_predicate,
                  event_routing::rpc::routing_filter) override {}
  void Close() override {}
  // Null while no scope lives, which stands for a process without a main endpoint. The pointer is
  // copied under the lock, so a caller that got it keeps the endpoint alive even if the scope ends
  // meanwhile.
  std::shared_ptr<event_routing::rpc::IRpcEndpoint> GetEndpoint() override {
    std::lock_guard guard(recording_endpoint_lock());
    return recording_endpoint();
  }
  std::shared_ptr<event_routing::rpc::IRpcEndpoint> CreateEndpoint(const endpoint_descr&,
                                                                   event_routing::rpc::RpcEndpointFlags, int, int,
                                                                   event_routing::rpc::trust_predicate,
                                                                   event_routing::rpc::routing_filter) override {
    // A throw makes an unexpected attempt to create an endpoint visible, where a null result could
    // pass unnoticed.
    throw exceptions::error("not in the settings tests");
  }
  std::shared_ptr<event_routing::rpc::IRpcEndpoint> FindEndpoint(const endpoint_descr&) override { return nullptr; }
  // Ad hoc events bypass the endpoint and are not recorded, so WaitFor does not count them.
  void BroadcastAdHocEvent(const std::string&, const serialization::const_holder_ptr&,
                           const event_routing::routing_parameters&) override {}
  std::uint32_t GetSessionId() override { return 0; }
  bool IsEndpointAlive(endpoint_descr, std::uint32_t) override { return false; }
  std::vector<event_routing::rpc::full_endpoint_descr> DiscoverEndpoints() override { return {}; }
};

inline std::shared_ptr<event_routing::rpc::IModule> AcquireRecordingRpcModule() {
  using owner = mi::ModuleWrapper<RecordingRpcModule, event_routing::rpc::IModule, &mi::detail::GetModuleLifetimeObject,
                                  lifetime::longevity::rpc_module_owner, 0>;
  // The wrapper ties the module object to its interface and to the longevity of the RPC module's
  // owner; callers receive it as the plain IModule.
  return owner::Acquire();
}

// While it lives, the RPC module has a recording main endpoint.
class ScopedRecordingEndpoint {
 public:
  ScopedRecordingEndpoint() : endpoint_(std::make_shared<RecordingEndpoint>()) {
    std::lock_guard guard(recording_endpoint_lock());
    // Replaces whatever the slot held and does not remember it. The destructor empties the slot
    // rather than restoring an earlier endpoint, so these scopes must not be nested.
    recording_endpoint() = endpoint_;
  }
  ~ScopedRecordingEndpoint() {
    std::lock_guard guard(recording_endpoint_lock());
    recording_endpoint().reset();
  }
  RecordingEndpoint& operator*() const { return *endpoint_; }
  RecordingEndpoint* operator->() const { return endpoint_.get(); }

 private:
  // The scope's own reference, so a test reads the recorded events through it without going to the
  // shared slot or its lock.
  std::shared_ptr<RecordingEndpoint> endpoint_;
};

}  // namespace qel::settings::testing
