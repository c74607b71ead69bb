/*
 * Checks the conversion of payloads to JSON envelopes and back, mainly what happens to the output
 * holder on success, on empty input and on failure. Output holders often start with a known
 * string, so that a cleared, replaced or untouched one can be told apart. The last two tests cover
 * neighbouring helpers: the default handler description and the empty remote answer.
 */
#include "event_routing/remote/json_holders.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "event_routing/handler_description.h"
#include "event_routing/remote/remote_output.h"
#include "event_routing/testing/test_holders.h"
#include "platform/heapapi.h"
#include "serialization/json_conversion_module.h"
#include "serialization/register_type.h"

namespace qel::event_routing {
namespace {

using testing::holder_with;
using tuple_payload = std::tuple<std::string, std::int32_t>;

TEST(NeedsCustomToJson, OnlyTypedPayloads) {
  serialization::register_type_for_run<tuple_payload>();
  struct custom_case {
    const char* name;
    serialization::holder_ptr holder;
    bool expected;
  };
  // The first two rows differ: one has no holder at all, the other a holder whose data is missing.
  // int32 needs translation even though JSON has numbers, because only the three JSON and string
  // types are exempt.
  const std::vector<custom_case> cases = {
      {"empty holder", nullptr, false},
      {"holder without data", testing::holder_without_data(), false},
      {"json", holder_with(Json::Value(1)), false},
      {"string", holder_with(std::string("s")), false},
      {"wstring", holder_with(std::wstring(L"w")), false},
      {"int32", holder_with(std::int32_t{1}), true},
      {"tuple", holder_with(tuple_payload{"a", 2}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NeedsCustomToJson(c.holder), c.expected);
  }
}

TEST(JsonHolders, RoundTripWithAndWithoutSignature) {
  serialization::register_type_for_run<tuple_payload>();
  const auto typed = holder_with(tuple_payload{"text", 42});
  serialization::holder_ptr json;
  ASSERT_TRUE(DataToJsonHolder(typed, json));
  const Json::Value* envelope = serialization::GetJsonValue(json);
  ASSERT_NE(envelope, nullptr);
  EXPECT_EQ((*envelope)["type"].asString(), serialization::type_name<tuple_payload>());
  // A tuple's data is an array in element order, so index 0 is the string.
  EXPECT_EQ((*envelope)["data"][0].asString(), "text");
  for (const bool require_signature : {false, true}) {
    SCOPED_TRACE(require_signature ? "signature required" : "signature not required");
    serialization::holder_ptr back;
    ASSERT_TRUE(DataFromJsonHolder(json, back, require_signature));
    const auto* value = serialization::data_cast<tuple_payload>(back);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, (tuple_payload{"text", 42}));
  }
  // Without the signature member the envelope is taken only when the signature is not required.
  Json::Value unsigned_envelope = *envelope;
  unsigned_envelope.removeMember("signature");
  const auto unsigned_json = holder_with(unsigned_envelope);
  // Seeded with a string: the refused read must leave it there, and the accepted one must replace
  // it with the tuple.
  serialization::holder_ptr out = holder_with(std::string("untouched"));
  EXPECT_FALSE(DataFromJsonHolder(unsigned_json, out, true));
  EXPECT_NE(serialization::data_cast<std::string>(out), nullptr);
  EXPECT_TRUE(DataFromJsonHolder(unsigned_json, out, false));
  EXPECT_NE(serialization::data_cast<tuple_payload>(out), nullptr);
}

TEST(JsonHolders, EmptyAndForeignInput) {
  serialization::holder_ptr out = holder_with(std::string("old"));
  EXPECT_TRUE(DataToJsonHolder(nullptr, out));
  EXPECT_EQ(out, nullptr);
  out = holder_with(std::string("old"));
  EXPECT_TRUE(DataFromJsonHolder(nullptr, out, true));
  EXPECT_EQ(out, nullptr);
  // Filled again because the empty input above cleared it. Both refusals below must then leave
  // "old" in place.
  out = holder_with(std::string("old"));
  EXPECT_FALSE(DataFromJsonHolder(holder_with(std::int32_t{3}), out, false));       // not "json" data
  EXPECT_FALSE(DataFromJsonHolder(holder_with(Json::Value("plain")), out, false));  // no envelope
  EXPECT_EQ(*serialization::data_cast<std::string>(out), "old");
}

TEST(JsonHolders, TryFormAssignsOnSuccess) {
  serialization::holder_ptr out;
  ASSERT_TRUE(TryDataToJsonHolder(holder_with(std::int32_t{7}), out));
  const Json::Value* envelope = serialization::GetJsonValue(out);
  ASSERT_NE(envelope, nullptr);
  EXPECT_EQ((*envelope)["type"].asString(), "int32");
  // A scalar is stored directly under "data", not wrapped in an array as the tuple is.
  EXPECT_EQ((*envelope)["data"].asInt(), 7);
}

TEST(DefaultHandlerDescription, EmptyBecomesModuleFileName) {
  EXPECT_EQ(DefaultHandlerDescription("mine"), "mine");
  const std::string described = DefaultHandlerDescription("");
  ASSERT_EQ(described.rfind("Module: ", 0), 0u);
  // "Module: " is 8 characters long, so the rest is the file name. If it has no slash, rfind gives
  // npos, and npos + 1 wraps to 0, which keeps the whole name.
  const std::string file = described.substr(8);
  EXPECT_EQ(file.substr(file.rfind('/') + 1), "event_routing_tests");
}

TEST(ClearRemoteOutput, EmptyAnswerFromProcessHeap) {
  // The pointers 1 and 2 are not usable addresses: ClearRemoteOutput has to overwrite its outputs
  // without reading or freeing what they held.
  char* type_name = reinterpret_cast<char*>(1);
  std::uint8_t* data = reinterpret_cast<std::uint8_t*>(2);
  std::uint32_t length = 3;
  ClearRemoteOutput(type_name, data, length);
  ASSERT_NE(type_name, nullptr);
  EXPECT_EQ(type_name[0], '\0');
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0u);
  // The empty type name is still an allocation, and the receiver frees it from the process heap.
  EXPECT_TRUE(platform::HeapFree(platform::GetProcessHeap(), 0, type_name));
}

}  // namespace
}  // namespace qel::event_routing
