// Finding endpoints through the endpoint mapper, the ad-hoc events that reach them on the
// channel "rpc_adhoc", and the serving side of AdHocEvent with crafted payloads.
#include "event_routing/rpc/resending/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "event_routing/rpc/testing/module_fixture.h"
#include "event_routing/rpc/testing/unserializable_data.h"
#include "event_routing/rpc/wire/call_args.h"
#include "event_routing/rpc/wire/interfaces.h"
#include "platform/processthreadsapi.h"
#include "serialization/data_types.h"

namespace qel::event_routing::rpc {
namespace {

namespace p = platform;
using testing::event_recorder;
using testing::guid_of;
using testing::ModuleFixture;

const platform::GUID kListedObject = guid_of(L"74103b90-0000-4000-8000-0000000000aa");

class RpcDiscovery : public ModuleFixture {
 protected:
  // Waits until every ad-hoc call of the module has completed: what they delivered was handed
  // to the handlers in the serving thread before the answer.
  static bool AdHocCallsDone() {
    return impl::GetModuleState()->CallContainer()->get_low_level_container()->wait_all(20'000'000, 0);
  }
  // The peer's next event whose data is not `name` (its own announcement may still be on its way).
  static std::string NextEventNotAbout(testing::peer_process& peer, const std::string& name) {
    for (;;) {
      const std::string event = peer.read_event();
      if (event.find(" " + name + " ") == std::string::npos) return event;
    }
  }
  static serialization::holder_ptr Int32(int value) {
    serialization::holder_ptr data;
    *serialization::make_data<int>(data) = value;
    return data;
  }
};

TEST_F(RpcDiscovery, NothingRegisteredGivesNothing) {
  EXPECT_TRUE(module_->DiscoverEndpoints().empty());
  module_->BroadcastAdHocEvent("test.nobody", Int32(1), {});
  EXPECT_TRUE(impl::GetModuleState()->CallContainer()->get_low_level_container()->wait_all(0, 0)) << "no call made";
}

TEST_F(RpcDiscovery, TheOwnEndpointAndAnObjectUuidAreListed) {
  Open(L"listed");
  module_->CreateEndpoint(plain_descr(L"with_object", kListedObject), 0, 0, 0, {}, {});
  const std::vector<full_endpoint_descr> found = module_->DiscoverEndpoints();
  ASSERT_EQ(found.size(), 2u);
  auto entry = [&](const std::wstring& name) {
    const auto at = std::find_if(found.begin(), found.end(), [&](const auto& e) { return e.endpoint_name == name; });
    return at != found.end() ? *at : full_endpoint_descr{};
  };
  EXPECT_EQ(entry(L"listed").binding, L"ncalrpc:[listed]");
  EXPECT_TRUE(IsNilUuid(entry(L"listed").object_uuid));
  const full_endpoint_descr with_object = entry(L"with_object");
  EXPECT_EQ(std::memcmp(&with_object.object_uuid, &kListedObject, sizeof kListedObject), 0);
  EXPECT_EQ(with_object.binding, L"74103b90-0000-4000-8000-0000000000aa@ncalrpc:[with_object]");
  EXPECT_EQ(with_object.connection_name, L"binding_str=74103b90-0000-4000-8000-0000000000aa@ncalrpc:[with_object]");
  EXPECT_EQ(with_object.naming, plain);
}

// The endpoint announces itself to every endpoint the mapper lists, its own included.
TEST_F(RpcDiscovery, CreatedAndInitializedArriveOnTheAdHocChannel) {
  event_recorder created(AdHocChannel(), "event_routing.rpc.endpoint.created");
  event_recorder initialized(AdHocChannel(), "event_routing.rpc.endpoint.initialized");
  testing::peer_process& peer = Peer("watcher");
  ASSERT_EQ(peer.ask("watch rpc_adhoc event_routing.rpc.endpoint.*"), "ok");
  const std::shared_ptr<impl::RpcEndpoint> endpoint = Open(L"announcing");
  ASSERT_TRUE(created.wait_for(1));
  const event_recorder::seen own = created.events()[0];
  EXPECT_EQ(own.text, L"announcing");
  EXPECT_EQ(own.parameters.at("endpoint_trust_level"), (routing_parameter_value{-2147483648LL, ""}));
  EXPECT_EQ(own.parameters.at("rpc_receiver_endpoint_id").text, "ncalrpc:[announcing]");
  EXPECT_EQ(own.parameters.at("rpc_sender_process").number, p::GetCurrentProcessId());
  EXPECT_EQ(NextEventNotAbout(peer, "watcher"), "event_routing.rpc.endpoint.created announcing -2147483648");

  endpoint->BroadcastEndPointInitializedEvent();
  ASSERT_TRUE(initialized.wait_for(1));
  EXPECT_EQ(initialized.texts(), std::vector<std::wstring>{L"announcing"});
  EXPECT_EQ(NextEventNotAbout(peer, "watcher"), "event_routing.rpc.endpoint.initialized announcing -2147483648");
}

// A type this process does not know arrives as unknown data; a known one as itself; no type as
// no data. The sender's parameters and the caller's identity come with it.
TEST_F(RpcDiscovery, CraftedAdHocEventsArriveDecoded) {
  event_recorder seen(AdHocChannel(), "test.crafted");
  Open(L"crafted");
  const std::vector<std::uint8_t> parameters = GetModule()->RoutingParametersToBytes(
      {{"k", {5, "v"}}, {"rpc_original_sender_process", {77, ""}}, {"rpc_receiver_endpoint_id", {3, "theirs"}}});
  const payload kinds[] = {{"struct nobody::knows_this", {1, 2, 3}}, {"int32", {5, 0, 0, 0}}, {"", {}}};
  for (const payload& data : kinds) {
    std::vector<p::rpc_arg> args = impl::EventArgs(false, nullptr, "test.crafted", data, parameters);
    EXPECT_EQ(p::RpcCallProcedure(Bind(L"crafted"), &kInterfaceD, procs::d_ad_hoc_event, args), 0);
  }
  ASSERT_TRUE(seen.wait_for(3));
  const std::vector<event_recorder::seen> events = seen.events();
  const auto* unknown = serialization::data_cast<serialization::unknown_data>(events[0].data);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(*unknown, (serialization::unknown_data{"struct nobody::knows_this", {1, 2, 3}}));
  ASSERT_NE(serialization::data_cast<int>(events[1].data), nullptr);
  EXPECT_EQ(*serialization::data_cast<int>(events[1].data), 5);
  EXPECT_FALSE(events[2].has_data);
  const routing_parameters& received = events[0].parameters;
  EXPECT_EQ(received.at("k"), (routing_parameter_value{5, "v"}));
  EXPECT_EQ(received.at("rpc_sender_process").number, p::GetCurrentProcessId());
  EXPECT_EQ(received.at("rpc_original_sender_process").number, 77) << "the first hop's is kept";
  EXPECT_EQ(received.at("rpc_receiver_endpoint_id"), (routing_parameter_value{0, "ncalrpc:[crafted]"}));
  EXPECT_EQ(received.at("endpoint_trust_level"), (routing_parameter_value{-2147483648LL, ""}));
  EXPECT_NE(received.count("rpc_impersonation_token"), 0u);
  EXPECT_NE(received.count("rpc_sender_session"), 0u);

  // Bytes that are no routing parameters end the call without a broadcast.
  std::vector<p::rpc_arg> broken = impl::EventArgs(false, nullptr, "test.crafted", kinds[1], {1, 2});
  EXPECT_EQ(p::RpcCallProcedure(Bind(L"crafted"), &kInterfaceD, procs::d_ad_hoc_event, broken), 0);
  std::vector<p::rpc_arg> marker = impl::EventArgs(false, nullptr, "test.crafted", kinds[2], parameters);
  EXPECT_EQ(p::RpcCallProcedure(Bind(L"crafted"), &kInterfaceD, procs::d_ad_hoc_event, marker), 0);
  ASSERT_TRUE(seen.wait_for(4));
  EXPECT_EQ(seen.events().size(), 4u);
}

// Data that cannot be serialized is sent to nobody; the broadcast returns normally.
TEST_F(RpcDiscovery, UnserializableDataGoesNowhere) {
  event_recorder seen(AdHocChannel(), "test.unserializable");
  Open(L"receiver");
  EXPECT_NO_THROW(module_->BroadcastAdHocEvent("test.unserializable", testing::make_unserializable(), {}));
  module_->BroadcastAdHocEvent("test.unserializable", Int32(9), {});
  ASSERT_TRUE(AdHocCallsDone());
  const std::vector<event_recorder::seen> events = seen.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*serialization::data_cast<int>(events[0].data), 9);
  module_->BroadcastAdHocEvent("test.unserializable", nullptr, {});
  ASSERT_TRUE(AdHocCallsDone());
  ASSERT_EQ(seen.events().size(), 2u);
  EXPECT_FALSE(seen.events()[1].has_data) << "no data: an empty type name and no bytes";
}

}  // namespace
}  // namespace qel::event_routing::rpc
