// The fixture of the tests that use the RPC module: a fresh RPC folder, a module state that was
// never initialized (the previous one goes, closing its endpoints), recorders for the events the
// bridge broadcasts in this process, and the second process when a test needs one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event_routing/client.h"
#include "event_routing/rpc/endpoint/endpoint.h"
#include "event_routing/rpc/module_state.h"
#include "event_routing/rpc/testing/bridge_fixture.h"
#include "event_routing/rpc/testing/peer_process.h"
#include "event_routing/rpc_module_slot.h"
#include "root/text.h"
#include "sandbox.h"
#include "serialization/holders.h"

namespace qel::event_routing::rpc::testing {

// The events of one path on one channel, seen in the sender's thread, with their text data and
// routing parameters; waits for a count with a time-out.
class event_recorder {
 public:
  struct seen {
    std::wstring text;  // wide or narrow string data, else empty
    bool has_data = false;
    serialization::const_holder_ptr data;
    routing_parameters parameters;
  };

  event_recorder(const std::shared_ptr<IEventRouting>& channel, const std::string& path) {
    cookie_ = RegisterEventHandler(
        channel, nullptr, path,
        [this](const std::string&, const serialization::const_holder_ptr& data, const routing_parameters& parameters) {
          std::wstring buffer;
          const std::wstring* text = serialization::wstring_value_cast(data, buffer);
          std::lock_guard guard(lock_);
          events_.push_back({text ? *text : std::wstring(), data != nullptr, data, parameters});
          changed_.notify_all();
          return false;
        },
        nullptr, "test recorder");
  }
  // Whether `count` events arrived within the limit.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return events_.size() >= count; });
  }
  std::vector<seen> events() {
    std::lock_guard guard(lock_);
    return events_;
  }
  std::vector<std::wstring> texts() {
    std::vector<std::wstring> result;
    for (const seen& event : events()) result.push_back(event.text);
    return result;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<seen> events_;
  std::shared_ptr<tasklib::keep_registered> cookie_;
};

// A request handler of this process that answers every request on the path with the text.
inline std::shared_ptr<tasklib::keep_registered> AnswerLocally(const std::string& path, const std::wstring& text) {
  return RegisterRequestHandler(
      path, 0,
      [text](const std::string&, const serialization::const_holder_ptr&, serialization::holder_ptr& output,
             serialization::holder_ptr&, const routing_parameters&) {
        output = serialization::MakeWStringData(text);
        return true;
      },
      "test");
}

class ModuleFixture : public BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    impl::testing::ReplaceModuleState();
    module_ = GetRpcModule();
  }
  void TearDown() override {
    peers_.clear();
    impl::testing::ReplaceModuleState();
    BridgeFixture::TearDown();
  }

  static endpoint_descr plain_descr(const std::wstring& name, const platform::GUID& object = {}) {
    return endpoint_descr{name, plain, object};
  }
  // An endpoint of this process that trusts everybody.
  std::shared_ptr<impl::RpcEndpoint> Open(
      const std::wstring& name, RpcEndpointFlags flags = 0,
      trust_predicate trusted = [](std::uint32_t) { return true; }) {
    return std::dynamic_pointer_cast<impl::RpcEndpoint>(
        module_->CreateEndpoint(plain_descr(name), flags, 0, 0, std::move(trusted), {}));
  }
  // A second process serving an endpoint of that name (initialized, so it accepts everything).
  peer_process& Peer(const std::string& name = {}) {
    peers_.push_back(std::make_unique<peer_process>(qel::test::sandbox_path("rpc")));
    peer_process& peer = *peers_.back();
    EXPECT_TRUE(peer.started());
    if (!name.empty()) {
      EXPECT_EQ(peer.ask("init " + name + " 0 0"), "ok");
    }
    return peer;
  }
  static std::shared_ptr<IEventRouting> DefaultChannel() { return GetModule()->GetEventRouting(); }
  static std::shared_ptr<IEventRouting> AdHocChannel() { return GetModule()->GetNamedEventRouting("rpc_adhoc"); }

  std::shared_ptr<IModule> module_;
  std::vector<std::unique_ptr<peer_process>> peers_;
};

}  // namespace qel::event_routing::rpc::testing
