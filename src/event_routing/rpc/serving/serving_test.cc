// The serving side through the layer's local RPC: the five interfaces registered for an object
// and served at an endpoint of this process, called through the calling side's wrappers.
#include "event_routing/rpc/serving/serving.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "event_routing/rpc/testing/bridge_fixture.h"
#include "event_routing/rpc/wire/call_args.h"
#include "event_routing/rpc/wire/client_calls.h"
#include "event_routing/rpc/wire/interfaces.h"
#include "event_routing/rpc/wire/registration.h"
#include "expect_error.h"
#include "platform/errhandlingapi.h"

namespace qel::event_routing::rpc {
namespace {

namespace p = platform;
using impl::context_interface;
using testing::guid_of;

// No endpoint in these tests receives this payload; it only gives the calls something to carry.
const payload kCallData{"int32", {5, 0, 0, 0}};

class RpcServing : public testing::BridgeFixture {
 protected:
  // Only the object is set in the descriptor; a nil one registers the interfaces without an
  // object. The caller must keep the returned pointer, since releasing it takes the registrations
  // away.
  std::shared_ptr<tasklib::registrations> Register(const platform::GUID& object) {
    full_endpoint_descr descr;
    descr.object_uuid = object;
    return impl::RegisterObjectAndInterfaces(descr, running_);
  }

  // Shared by all registrations a test makes through Register, so releasing one of them is visible
  // to the others.
  impl::running_flag running_ = std::make_shared<std::atomic<bool>>(true);
};

// Interfaces registered with no endpoint of the bridge behind them: a Connect finds no endpoint,
// and a context nobody issued is unknown.
TEST_F(RpcServing, WithoutAnEndpointCallsFindNothingToServe) {
  Serve(L"bridge");
  const auto registrations = Register({});
  const p::RPC_BINDING_HANDLE binding = Bind(L"bridge");
  for (const context_interface kind : {context_interface::a, context_interface::c, context_interface::e}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Cleared first, so that the value read afterwards can only come from this call. A null
    // context with no error means that the routine ran and found no endpoint, as opposed to a call
    // that failed on the way.
    p::SetLastError(0);
    EXPECT_EQ(impl::Connect(kind, binding, L"caller", 3), nullptr);
    EXPECT_EQ(p::GetLastError(), 0u);
  }
  // These wrappers report whether the call got through, not whether it found anything: the routine
  // returns quietly when there is no endpoint.
  EXPECT_TRUE(impl::ConfirmSecureContext(binding, 3));
  EXPECT_TRUE(impl::ServedHere(binding));
  impl::ConnectBack(binding, L"caller");

  // The context procedures' routines, as the runtime runs them.
  std::vector<p::rpc_arg> event = impl::EventArgs(true, nullptr, "event_routing.x", kCallData, {});
  // Called directly with a null context. The answer is unknown_context and not not_accepting,
  // which also shows that the module was accepting calls.
  p::rpc_server_call event_call{nullptr, event, 0, kInterfaceA.id, procs::a_event};
  impl::ServeEvent(event_call);
  EXPECT_EQ(event_call.result, results::unknown_context);
  // Five arguments because the routine would read indexes 0 to 4; with an unknown context it stops
  // after the first.
  std::vector<p::rpc_arg> ask(5);
  p::rpc_server_call ask_call{nullptr, ask, 0, kInterfaceA.id, procs::a_ask_for_resending};
  impl::ServeAskForResending(ask_call);
  EXPECT_EQ(ask_call.result, results::unknown_context);
  int record = 0;
  std::vector<p::rpc_arg> disconnect(1);
  // A handle that is not null but was not issued by any Connect. The routine must clear the slot
  // even though the lookup finds no record.
  disconnect[0].context = &record;
  p::rpc_server_call disconnect_call{nullptr, disconnect, 0, kInterfaceA.id, procs::a_disconnect};
  impl::ServeDisconnect(disconnect_call);
  EXPECT_EQ(disconnect[0].context, nullptr);
}

TEST_F(RpcServing, RequestsAndSnowballsWithoutContextAreNotImplemented) {
  Serve(L"bridge");
  const auto registrations = Register({});
  const p::RPC_BINDING_HANDLE binding = Bind(L"bridge");
  // False leaves out the context argument, which is why the indexes below are the params constants
  // minus 1.
  std::vector<p::rpc_arg> request = impl::RequestArgs(false, nullptr, "event_routing.x", kCallData, {});
  EXPECT_EQ(p::RpcCallProcedure(binding, &kInterfaceE, procs::e_request_without_context, request),
            results::not_implemented);
  EXPECT_FALSE(request[params::request_output_type - 1].null);  // an allocated empty text
  const request_reply reply{impl::OutPayload(request, params::request_output_type - 1),
                            impl::OutPayload(request, params::request_error_type - 1)};
  EXPECT_EQ(reply.output, payload{});
  EXPECT_EQ(reply.error, payload{});
  std::vector<p::rpc_arg> snowball =
      impl::SnowballArgs(false, nullptr, "event_routing.x", kCallData, kCallData, kCallData, {});
  EXPECT_EQ(p::RpcCallProcedure(binding, &kInterfaceE, procs::e_snowball_without_context, snowball),
            results::not_implemented);
  // The call carried an error payload of its own, so a length of 0 shows that it was not echoed as
  // the new error.
  EXPECT_EQ(snowball[params::snowball_new_error_length - 1].number, 0);
}

TEST_F(RpcServing, WrappersTurnRuntimeFailuresIntoLastErrorAndFailureValue) {
  // Binding to a name that nobody serves succeeds; the failure shows only when a call is made.
  const p::RPC_BINDING_HANDLE nobody = Bind(L"nobody_serves_this");
  const auto unavailable = static_cast<p::DWORD>(p::RPC_S_SERVER_UNAVAILABLE);
  p::SetLastError(0);
  EXPECT_EQ(impl::Connect(context_interface::e, nobody, L"caller", 1), nullptr);
  EXPECT_EQ(p::GetLastError(), unavailable);
  p::SetLastError(0);
  EXPECT_FALSE(impl::ConfirmSecureContext(nobody, 1));
  EXPECT_EQ(p::GetLastError(), unavailable);
  p::SetLastError(0);
  EXPECT_FALSE(impl::ServedHere(nobody));
  EXPECT_EQ(p::GetLastError(), unavailable);
  p::SetLastError(0);
  impl::ConnectBack(nobody, L"caller");
  EXPECT_EQ(p::GetLastError(), unavailable);

  const auto null_context = static_cast<p::DWORD>(p::RPC_X_SS_IN_NULL_CONTEXT);
  p::SetLastError(0);
  // A null context fails in the RPC layer, so no routine runs. The wrapper returns endpoint_gone,
  // the same value the serving side gives for a vanished endpoint, and the last error tells the
  // two apart.
  EXPECT_EQ(impl::AskForResending(nullptr, "a.*", L"asking", 1), results::endpoint_gone);
  EXPECT_EQ(p::GetLastError(), null_context);
  void* context = nullptr;
  EXPECT_FALSE(impl::Disconnect(context_interface::a, &context));
  // Event, Request and Snowball leave the failure to the sender.
  request_reply reply;
  // These throw where the wrappers above return a failure value, so the sender sees the runtime's
  // status itself.
  EXPECT_THROW(impl::SendEvent(nullptr, "a.b", kCallData, {}), p::rpc_exception);
  EXPECT_THROW(impl::SendRequest(nullptr, "a.b", kCallData, {}, reply), p::rpc_exception);
}

TEST_F(RpcServing, ACallLargerThanAnyAProductSendsIsRefused) {
  Serve(L"bridge");
  const auto registrations = Register({});
  const p::RPC_BINDING_HANDLE binding = Bind(L"bridge");
  const struct {
    std::size_t data;  // the call holds the path, types and lengths besides
    bool served;
  } cases[] = {{std::size_t{4} << 20, true}, {impl::kMaxCallBytes, false}};
  // The first case sends 4 << 20 = 4194304 bytes of data and must get through. The second fills
  // the limit with data alone, so the path, types and lengths push the call over it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    std::vector<p::rpc_arg> request =
        impl::RequestArgs(false, nullptr, "event_routing.x", {"blob", std::vector<std::uint8_t>(c.data, 'd')}, {});
    try {
      EXPECT_EQ(p::RpcCallProcedure(binding, &kInterfaceE, procs::e_request_without_context, request),
                results::not_implemented);
      // Reached only when the call was not refused, so it fails the test if the oversized call
      // gets through. The handler checks the opposite case.
      EXPECT_TRUE(c.served);
    } catch (const p::rpc_exception& refused) {
      EXPECT_FALSE(c.served);
      EXPECT_EQ(refused.status(), p::RPC_X_BAD_STUB_DATA);
    }
  }
}

TEST_F(RpcServing, AnObjectIsServedThroughItsManagerType) {
  Serve(L"bridge");
  const platform::GUID object = guid_of(L"f2e50b56-92a9-451b-8a3b-6e66e10a6012");
  // The same interfaces are registered twice, which works because the two registrations differ in
  // their object.
  auto with_object = Register(object);
  auto without = Register({});
  EXPECT_TRUE(impl::ServedHere(Bind(L"bridge", object)));
  EXPECT_TRUE(impl::ServedHere(Bind(L"bridge")));

  // Releasing one object's interfaces leaves the other's registered.
  without.reset();
  EXPECT_TRUE(impl::ServedHere(Bind(L"bridge", object)));
  // Releasing one registration clears the shared flag, yet the call above still got through:
  // ServedHere depends on the module accepting calls and not on this flag.
  EXPECT_FALSE(running_->load());
  with_object.reset();
  p::SetLastError(0);
  EXPECT_FALSE(impl::ServedHere(Bind(L"bridge", object)));
  // The endpoint is still being served, so the error is an unknown interface and not an
  // unavailable server.
  EXPECT_EQ(p::GetLastError(), static_cast<p::DWORD>(p::RPC_S_UNKNOWN_IF));
}

TEST_F(RpcServing, ARegistrationThatFailsIsFatalAndUndoesItsPart) {
  Serve(L"bridge");
  // C already registered: A and B go in, C fails, and A and B are taken away again.
  auto interface_c = impl::RegisterIfc(kInterfaceC, p::GUID{}, running_);
  const auto error = qel::test::error_of([&] {
    try {
      // The fatal exception is rethrown as exceptions::error with the same code and text, so that
      // error_of can hand both back for checking.
      Register({});
    } catch (const exceptions::fatal& fatal) {
      throw exceptions::error(fatal.code(), fatal.what());
    }
  });
  EXPECT_EQ(error.code(), p::RPC_S_ALREADY_REGISTERED);
  EXPECT_STREQ(error.what(), "qel::event_routing::rpc::impl::RegisterIfc: Cannot register RPC ifc");
  p::SetLastError(0);
  EXPECT_FALSE(impl::ServedHere(Bind(L"bridge")));
  EXPECT_EQ(p::GetLastError(), static_cast<p::DWORD>(p::RPC_S_UNKNOWN_IF));

  interface_c.reset();
  // Succeeds only if the failed attempt left nothing behind; a leftover A or B would fail as
  // already registered.
  const auto registrations = Register({});
  EXPECT_TRUE(impl::ServedHere(Bind(L"bridge")));
}

TEST_F(RpcServing, ANilObjectHasNoManagerType) {
  // Starts as a non-nil value, so the nil found afterwards must have been written by
  // RegisterObject.
  p::GUID type = guid_of(L"56a4cc6d-2f79-4f5d-9648-2f52e5b139af");
  EXPECT_EQ(impl::RegisterObject(p::GUID{}, type), nullptr);
  EXPECT_TRUE(IsNilUuid(type));
  // The counterpart: a real object yields a cookie to hold and a manager type that is not nil.
  const auto cookie = impl::RegisterObject(guid_of(L"56a4cc6d-2f79-4f5d-9648-2f52e5b139af"), type);
  EXPECT_NE(cookie, nullptr);
  EXPECT_FALSE(IsNilUuid(type));
}

}  // namespace
}  // namespace qel::event_routing::rpc
