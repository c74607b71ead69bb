/*
 * Checks the allocator, the holder of session query memory, the parameter look-ups, and that the
 * serving routines drop an impersonation left on their thread. The last test calls the routines
 * directly with hand-built arguments, without a binding or a transport.
 */
#include "event_routing/rpc/wire/runtime_support.h"

#include <gtest/gtest.h>

#include <vector>

#include "event_routing/rpc/serving/serving.h"
#include "event_routing/rpc/wire/call_args.h"
#include "event_routing/rpc/wire/interfaces.h"
#include "platform/processthreadsapi.h"
#include "platform/securitybaseapi.h"
#include "tasklib/tasks/runnable.h"
#include "tasklib/testing/diagnostic_recorder.h"

namespace qel::event_routing::rpc {
namespace {

TEST(RpcAllocator, MemoryIsZeroFilledAndReturned) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{112}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    auto* memory = static_cast<unsigned char*>(MIDL_user_allocate(size));
    ASSERT_NE(memory, nullptr);
    // The count of zero bytes equals the size only if the whole block is zero.
    EXPECT_EQ(std::count(memory, memory + size, 0), static_cast<std::ptrdiff_t>(size));
    MIDL_user_free(memory);
  }
  MIDL_user_free(nullptr);
}

// The memory of a session query goes with its holder (the leak checker would see it otherwise).
TEST(RpcSessionQueryMemory, IsReleasedWithItsHolder) {
  // The query needs the session of this very process, so that is looked up first.
  platform::DWORD session = 0;
  ASSERT_TRUE(platform::ProcessIdToSessionId(platform::GetCurrentProcessId(), &session));
  wchar_t* buffer = nullptr;
  platform::DWORD bytes = 0;
  ASSERT_TRUE(platform::WTSQuerySessionInformationW(platform::WTS_CURRENT_SERVER_HANDLE, session,
                                                    platform::WTSConnectState, &buffer, &bytes));
  const impl::wts_memory memory(buffer);
  // The connect state is an enumeration value of four bytes, not a text.
  EXPECT_EQ(bytes, 4u);
  EXPECT_TRUE(memory.valid());
}

// The present name shows that number and text are both handed on; the absent one gives the default
// value instead of an exception.
TEST(RpcRoutingParameterLookups, AbsentNamesGiveZeroAndEmptyText) {
  routing_parameters parameters;
  parameters["rpc_call_timeout_ms"] = {250, "x"};
  EXPECT_EQ(impl::ParameterValue(parameters, "rpc_call_timeout_ms"), (routing_parameter_value{250, "x"}));
  EXPECT_EQ(impl::ParameterText(parameters, "rpc_call_timeout_ms"), "x");
  EXPECT_EQ(impl::ParameterValue(parameters, "target_session"), routing_parameter_value{});
  EXPECT_EQ(impl::ParameterText(parameters, "target_session"), "");
}

// A handler must not leave the runtime's thread impersonating its caller.
TEST(RpcServingRoutines, EventsRequestsSnowballsAndAdHocEventsRevertALeftoverImpersonation) {
  tasklib::testing::diagnostic_recorder recorder;
  // The value 1 as a little-endian int32.
  const payload data{"int32", {1, 0, 0, 0}};
  struct routine_case {
    const char* name;
    platform::rpc_routine routine;
    std::vector<platform::rpc_arg> args;
    platform::LONG result;  // a context nobody issued; the ad-hoc event has none
  };
  // The context is null in all four cases. The first three routines need one and answer
  // unknown_context, while the ad-hoc event is served without. The impersonation must be gone on
  // both paths.
  const std::vector<routine_case> cases = {
      {"event", &impl::ServeEvent, impl::EventArgs(true, nullptr, "a.event", data, {}), results::unknown_context},
      {"request", &impl::ServeRequest, impl::RequestArgs(true, nullptr, "a.request", data, {}),
       results::unknown_context},
      {"snowball", &impl::ServeSnowball, impl::SnowballArgs(true, nullptr, "a.snowball", data, data, data, {}),
       results::unknown_context},
      {"ad hoc", &impl::ServeAdHocEvent, impl::EventArgs(false, nullptr, "a.adhoc", data, {}), results::served},
  };
  for (const routine_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The routine gets its own copy, since the table is const and a serving routine writes its out
    // values into the arguments.
    std::vector<platform::rpc_arg> args = c.args;
    platform::rpc_server_call call{nullptr, args, 0, kInterfaceA.id, 0};
    // Puts a token on this thread, as an earlier call might have left one. It is done anew for
    // each routine, because the one before should have removed it.
    ASSERT_TRUE(platform::ImpersonateSelf(platform::SecurityImpersonation));
    c.routine(call);
    EXPECT_FALSE(tasklib::is_thread_impersonating());
    EXPECT_EQ(call.result, c.result);
  }
}

}  // namespace
}  // namespace qel::event_routing::rpc
