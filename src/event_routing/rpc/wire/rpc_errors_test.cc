/*
 * Checks the texts and codes of the bridge's exceptions and what the three call wrappers do with a
 * result, a runtime failure and an unrelated exception. The wrappers run through one table, as
 * they should differ only in the name they report.
 */
#include "event_routing/rpc/wire/rpc_errors.h"

#include <gtest/gtest.h>

#include <string>

#include "log/testing/log_capture.h"
#include "platform/errhandlingapi.h"

namespace qel::event_routing::rpc {
namespace {

TEST(RpcErrors, MessagesAndCodes) {
  const rpc_call_failed failed("qel::x::Y", 1722);
  EXPECT_STREQ(failed.what(), "Rpc call failed in qel::x::Y function.");
  EXPECT_EQ(failed.code(), 1722);
  const rpc_call_failed copy(failed);
  EXPECT_STREQ(copy.what(), failed.what());
  const module_already_initialized twice;
  EXPECT_STREQ(twice.what(), "event_routing::rpc: Module has been already initialized");
  EXPECT_EQ(twice.code(), -1);
}

TEST(RpcErrors, WrappersTurnARuntimeFailureIntoRpcCallFailed) {
  struct wrapper_case {
    const char* name;
    // The wrappers are templates; std::function gives them one type, so that a table can hold
    // them.
    std::function<int(std::function<int()>)> wrap;
  };
  const wrapper_case cases[] = {
      {"qel::event_routing::rpc::CallEventRoutingSafe", [](auto call) { return CallEventRoutingSafe(call); }},
      {"qel::event_routing::rpc::CallRequestRoutingSafe", [](auto call) { return CallRequestRoutingSafe(call); }},
      {"qel::event_routing::rpc::CallSnowballRoutingSafe", [](auto call) { return CallSnowballRoutingSafe(call); }},
  };
  for (const wrapper_case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each wrapper, so the exact list compared below also shows that the successful call
    // logged nothing.
    log::test::log_capture log;
    EXPECT_EQ(c.wrap([] { return 9; }), 9);
    // Cleared first, so that the 1722 found later was set by the failing call.
    platform::SetLastError(0);
    try {
      c.wrap([]() -> int { throw platform::rpc_exception(1722); });
      ADD_FAILURE() << "no exception";
    } catch (const rpc_call_failed& failed) {
      EXPECT_EQ(failed.code(), 1722);
      EXPECT_EQ(std::string(failed.what()), std::string("Rpc call failed in ") + c.name + " function.");
    }
    EXPECT_EQ(platform::GetLastError(), 1722u);
    EXPECT_EQ(log.messages("info", "event_r_rpc"),
              (std::vector<std::string>{std::string(c.name) + ": RPC call failed with code 1722"}));
  }
}

// The wrappers catch platform::rpc_exception alone; other exceptions reach the caller with their
// type unchanged.
TEST(RpcErrors, OtherExceptionsPassTheWrappers) {
  EXPECT_THROW(CallEventRoutingSafe([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
}

}  // namespace
}  // namespace qel::event_routing::rpc
