// Data values between their wire form and holders, and the caller's identity outside a call
// (inside one, see the crafted ad-hoc events of the discovery tests).
#include "event_routing/rpc/wire/wire_data.h"

#include <gtest/gtest.h>

#include <cstring>

#include "event_routing/rpc/wire/runtime_support.h"
#include "log/testing/log_capture.h"
#include "serialization/data_types.h"
#include "serialization/holders.h"

namespace qel::event_routing::rpc {
namespace {

// Runs each row against a holder that already has a value, then decodes again to compare contents,
// since the table checks only the result and the held type name.
TEST(RpcWireData, FromWireByTypeName) {
  // The int32 value 5 in little-endian order.
  const std::uint8_t five[] = {5, 0, 0, 0};
  struct from_case {
    const char* name;
    const char* type;
    const std::uint8_t* data;
    std::uint32_t length;
    bool keep_unknown;
    bool decoded;
    const char* held;  // the holder's type name; null for no data
  };
  // The row with a length but no bytes sets keep_unknown, showing that this input is refused
  // before the fallback is considered. The last row is the legal counterpart: null bytes with
  // length 0 still give a string.
  const from_case cases[] = {
      {"null type", nullptr, five, 4, false, true, nullptr},
      {"empty type", "", five, 4, false, true, nullptr},
      {"registered", "int32", five, 4, false, true, "int32"},
      {"unknown kept", "struct nobody::knows_this", five, 4, true, true, "struct qel::serialization::unknown_data"},
      {"unknown refused", "struct nobody::knows_this", five, 4, false, false, nullptr},
      {"no bytes but a length", "int32", nullptr, 4, true, false, nullptr},
      {"no bytes", "string", nullptr, 0, false, true, "string"},
  };
  for (const from_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stale value makes the null checks below meaningful: the holder must be emptied on refusal
    // and on an absent type, not merely left untouched.
    serialization::holder_ptr holder = serialization::MakeWStringData(L"stale");
    EXPECT_EQ(DataFromWire(holder, c.type, c.data, c.length, c.keep_unknown), c.decoded);
    if (c.held == nullptr) {
      EXPECT_EQ(holder, nullptr);
      continue;
    }
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->GetData()->GetTypeName(), c.held);
  }
  // The same holder is reused for both decodes, so the second must replace the int32 with the
  // unknown_data container.
  serialization::holder_ptr holder;
  ASSERT_TRUE(DataFromWire(holder, "int32", five, 4, false));
  EXPECT_EQ(*serialization::data_cast<int>(holder), 5) << "read on first use";
  ASSERT_TRUE(DataFromWire(holder, "struct nobody::knows_this", five, 4, true));
  EXPECT_EQ(*serialization::data_cast<serialization::unknown_data>(holder),
            (serialization::unknown_data{"struct nobody::knows_this", {5, 0, 0, 0}}));
}

// Covers absent data, then a real value, and frees each result with MIDL_user_free as a caller has
// to.
TEST(RpcWireData, ToWireInTheAllocatorsMemory) {
  // Non-null junk in the outs proves that DataToWire overwrites them; the pointers are never
  // dereferenced before the call.
  char* type = reinterpret_cast<char*>(1);
  std::uint8_t* bytes = reinterpret_cast<std::uint8_t*>(1);
  std::uint32_t length = 9;
  ASSERT_TRUE(DataToWire(nullptr, &type, &bytes, &length));
  ASSERT_NE(type, nullptr);
  EXPECT_STREQ(type, "");
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(length, 0u);
  // Even without data the type name is an allocation to free; bytes is null and needs nothing.
  MIDL_user_free(type);

  serialization::holder_ptr holder;
  *serialization::make_data<int>(holder) = 0x01020304;
  ASSERT_TRUE(DataToWire(holder->GetData(), &type, &bytes, &length));
  EXPECT_STREQ(type, "int32");
  ASSERT_EQ(length, 4u);
  // 0x01020304 with its lowest byte first.
  const std::uint8_t expected[] = {4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(bytes, expected, 4), 0);
  MIDL_user_free(type);
  MIDL_user_free(bytes);
}

// Outside an RPC call the runtime names no caller: process 0, session unknown, no token (and a
// token value that came with the message is gone).
TEST(RpcWireData, SenderInfoOutsideACall) {
  // Created before the call so that the warning about the missing token is captured.
  log::test::log_capture log;
  // Seeds one entry of each kind: an original sender that must survive, a sender process that must
  // be replaced, and a token that must be erased. The original session is left out to show that it
  // is filled in independently of the original process.
  routing_parameters parameters{{"rpc_original_sender_process", {77, ""}},
                                {"rpc_sender_process", {55, ""}},
                                {"rpc_impersonation_token", {1234, ""}}};
  std::shared_ptr<tasklib::keep_registered> cookie;
  AddSenderProcessInfo(parameters, cookie);
  // The cookie is set although no token was opened.
  EXPECT_NE(cookie, nullptr);
  EXPECT_EQ(parameters.at("rpc_sender_process"), (routing_parameter_value{0, ""}));
  EXPECT_EQ(parameters.at("rpc_sender_session"), (routing_parameter_value{0xFFFFFFFF, ""}));
  EXPECT_EQ(parameters.at("rpc_original_sender_process").number, 77) << "kept";
  EXPECT_EQ(parameters.at("rpc_original_sender_session").number, 0xFFFFFFFF) << "inserted";
  EXPECT_FALSE(parameters.contains("rpc_impersonation_token")) << "a planted value names no handle here";
  // Exactly one warning is expected; failing to learn the process or session adds none under this
  // log name.
  EXPECT_EQ(log.messages("warning", "event_r_rpc"),
            std::vector<std::string>{"qel::event_routing::rpc::RpcImpersonationToken: Cannot get impersonation token"});
}

}  // namespace
}  // namespace qel::event_routing::rpc
