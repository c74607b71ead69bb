// The result of an ask to resend: its type text, its binary and JSON forms against Python's
// struct and json modules, the readers' errors and the holder's messages.
#include "event_routing/rpc/resending/resend_result.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <string>

#include "event_routing/rpc/testing/oracle.h"
#include "expect_error.h"
#include "serialization/bin_serialization_module.h"
#include "serialization/holders.h"
#include "serialization/json_conversion_module.h"
#include "serialization/type_text.h"

namespace qel::event_routing::rpc::ask_result_tests {
namespace {

using event::ask_to_resend_to_me_result;
using testing::as_vector;
using testing::from_hex;
using testing::oracle_lines;

// Spelled out here instead of taken from the struct, so that a change to the struct's own constant
// fails the tests.
constexpr const char* kTypeText = "struct qel::event_routing::rpc::event::ask_to_resend_to_me_result";

// The keys must equal the first field of the oracle's lines, because at() throws on an unknown
// name. "object" covers the awkward values: U+1F600 takes two UTF-16 units, and 0x80070005 has its
// top bit set, so it would turn negative if read as a signed 32-bit number. "empty" pairs empty
// strings with a result that is not zero.
const std::map<std::string, ask_to_resend_to_me_result> kCases = {
    {"plain", {L"x_end", L"p_end", "[event]a.*", 0}},
    {"object",
     {L"binding_str=a1b2c3d4-e5f6-4789-8abc-def012345678@ncalrpc:[x:3]", L"p_\u00e9\U0001F600", "[request;snowball]m.*",
      0x80070005u}},
    {"empty", {L"", L"", "", 1722}},
};

// A text that does not parse fails the test but does not stop it; the caller then goes on with
// whatever the reader left in the value.
Json::Value parsed(const std::string& text) {
  Json::Value value;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(text, value)) << text;
  return value;
}

class RpcAskResult : public ::testing::Test {
 protected:
  // Runs before each test, which is harmless because the registration itself happens once per
  // process. Without it CreateData could not find the type by its text.
  void SetUp() override { impl::RegisterAskResultType(); }
};

TEST_F(RpcAskResult, TypeTextIsFixed) {
  EXPECT_EQ(serialization::type_name<ask_to_resend_to_me_result>(), kTypeText);
  const serialization::holder_ptr made = serialization::GetBinSerializationModule()->CreateData(kTypeText);
  ASSERT_NE(made, nullptr) << "registered under its type text";
  EXPECT_EQ(made->GetData()->GetTypeName(), kTypeText);
}

TEST_F(RpcAskResult, FormsAgreeWithPython) {
  const auto lines = oracle_lines("ask");
  // A case added only here or only to the oracle shows up as a different count.
  ASSERT_EQ(lines.size(), kCases.size());
  for (const auto& fields : lines) {
    SCOPED_TRACE(fields[0]);
    // The fields are the case name, the binary form in hex and the JSON text in hex; the check
    // must stop the test, since the fields are indexed below.
    ASSERT_EQ(fields.size(), 3u);
    const ask_to_resend_to_me_result& expected = kCases.at(fields[0]);
    // Binary, both ways.
    serialization::holder_ptr holder;
    *serialization::make_data<ask_to_resend_to_me_result>(holder) = expected;
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    holder->GetData()->GetSerializedData(bytes, size);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + size), as_vector(from_hex(fields[1])));
    // Made by type text alone, as a receiver does that knows only the text that came with the
    // bytes.
    const serialization::holder_ptr read = serialization::GetBinSerializationModule()->CreateData(kTypeText);
    const std::vector<std::uint8_t> python_bytes = as_vector(from_hex(fields[1]));
    read->GetData()->SetSerializedData(python_bytes.data(), python_bytes.size());
    EXPECT_EQ(*serialization::data_cast<ask_to_resend_to_me_result>(read), expected);
    // JSON, both ways.
    const Json::Value python_json = parsed(from_hex(fields[2]));
    // Written alike (members in order of name): a number read back may be signed, ours is unsigned.
    EXPECT_EQ(Json::FastWriter().write(serialization::ToJson(expected)), Json::FastWriter().write(python_json));
    ask_to_resend_to_me_result from_python;
    serialization::FromJson(python_json, from_python);
    EXPECT_EQ(from_python, expected);
  }
}

TEST_F(RpcAskResult, JsonReadersNeedEveryMember) {
  struct json_case {
    const char* name;
    const char* text;
    const char* message;  // null: reads
  };
  // Each failing text breaks a single member. A missing member and one of the wrong type give the
  // same message, since it names the expected kind of value and not the member. 4294967296 is
  // 2^32, one more than a 32-bit unsigned number can hold. The complete case must stay first:
  // cases[0] is read again below.
  const json_case cases[] = {
      {"complete",
       R"({"this_endpoint_connection_str":"a","other_endpoint_connection_str":"b","path_mask":"m","result":7})",
       nullptr},
      {"no this", R"({"other_endpoint_connection_str":"b","path_mask":"m","result":7})",
       "qel::serialization::FromJson: String value expected."},
      {"other not a string",
       R"({"this_endpoint_connection_str":"a","other_endpoint_connection_str":1,"path_mask":"m","result":7})",
       "qel::serialization::FromJson: String value expected."},
      {"no mask", R"({"this_endpoint_connection_str":"a","other_endpoint_connection_str":"b","result":7})",
       "qel::serialization::FromJson: String value expected."},
      {"no result", R"({"this_endpoint_connection_str":"a","other_endpoint_connection_str":"b","path_mask":"m"})",
       "qel::serialization::FromJson: Numeric value expected."},
      {"result a text",
       R"({"this_endpoint_connection_str":"a","other_endpoint_connection_str":"b","path_mask":"m","result":"7"})",
       "qel::serialization::FromJson: Numeric value expected."},
      {"result beyond 32 bits",
       R"({"this_endpoint_connection_str":"a","other_endpoint_connection_str":"b","path_mask":"m","result":4294967296})",
       "qel::serialization::FromJson: Numeric value overflow."},
  };
  for (const json_case& c : cases) {
    SCOPED_TRACE(c.name);
    ask_to_resend_to_me_result value;
    if (c.message == nullptr) {
      serialization::FromJson(parsed(c.text), value);
      EXPECT_EQ(value, (ask_to_resend_to_me_result{L"a", L"b", "m", 7}));
      continue;
    }
    // The whole message is compared, so a change of its wording fails here too.
    const exceptions::error error = qel::test::error_of([&] { serialization::FromJson(parsed(c.text), value); });
    EXPECT_STREQ(error.what(), c.message);
  }
  // Through the conversion module, as an envelope is read: null data is no data at all.
  const auto module = serialization::GetJsonConversionModule();
  EXPECT_EQ(module->DataFromJson(module->WrapJsonData(kTypeText, Json::Value()), false), nullptr);
  const serialization::holder_ptr read =
      module->DataFromJson(module->WrapJsonData(kTypeText, parsed(cases[0].text)), false);
  // Stops the test on null, because the next line dereferences the same cast.
  ASSERT_NE(serialization::data_cast<ask_to_resend_to_me_result>(read), nullptr);
  EXPECT_EQ(serialization::data_cast<ask_to_resend_to_me_result>(read)->result, 7u);
}

TEST_F(RpcAskResult, HolderMessagesNameTheType) {
  // Created but never given a value or bytes: the holder knows its type and nothing else, so both
  // ways of reading it must throw.
  const serialization::holder_ptr empty = serialization::GetBinSerializationModule()->CreateData(kTypeText);
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  const exceptions::error no_bytes = qel::test::error_of([&] { empty->GetData()->GetSerializedData(bytes, size); });
  EXPECT_EQ(std::string(no_bytes.what()),
            std::string("qel::serialization::ConcreteData<") + kTypeText + ">::GetSerializedData: Invalid data.");
  const exceptions::error no_value =
      qel::test::error_of([&] { serialization::data_cast<ask_to_resend_to_me_result>(empty); });
  EXPECT_EQ(std::string(no_value.what()),
            std::string("qel::serialization::ConcreteData<") + kTypeText + ">::Value: Invalid data.");
}

}  // namespace
}  // namespace qel::event_routing::rpc::ask_result_tests
