// "event_routing.translate_bin_to_json" as the RPC module registers it, its two data types, and
// the JSON it answers (read back with jq).
#include "event_routing/rpc/serving/translation.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include "event_routing/rpc/testing/jq.h"
#include "event_routing/rpc/testing/module_fixture.h"
#include "expect_error.h"
#include "sandbox.h"
#include "serialization/data_types.h"
#include "serialization/json_conversion_module.h"

namespace qel::event_routing::rpc {
namespace {

using testing::ModuleFixture;

// Each test sends its input through SendRequest under the public path, so the module's
// registration is exercised along with the handler. Tuple builds the typed form of the input and
// JsonData the JSON form, which the handler has to parse first.
class RpcTranslation : public ModuleFixture {
 protected:
  // Sends the request with the input; false when nobody handled it.
  static bool Translate(const serialization::const_holder_ptr& input, Json::Value* answer = nullptr) {
    serialization::holder_ptr output;
    serialization::holder_ptr error;
    // With this parameter a request nobody handles comes back as false, which the EXPECT_FALSE
    // checks below rely on.
    const bool handled = event_routing::detail::SendRequest(kTranslateBinToJsonPath, input, output, error,
                                                            {{"supress_not_processed_exception", {1, ""}}});
    if (handled && answer != nullptr) {
      const json_value_answer* value = serialization::data_cast<json_value_answer>(output);
      EXPECT_NE(value, nullptr);
      if (value != nullptr) *answer = value->first;
    }
    return handled;
  }
  static serialization::holder_ptr Tuple(const std::string& type, std::vector<std::uint8_t> bytes) {
    serialization::holder_ptr holder;
    *serialization::make_data<bin_to_json_input>(holder) = {type, std::move(bytes)};
    return holder;
  }
  // The holder's data type is Json::Value itself, whatever the JSON describes, so the handler has
  // to recognise the tuple from the content.
  static serialization::holder_ptr JsonData(const Json::Value& value) {
    serialization::holder_ptr holder;
    *serialization::make_data<Json::Value>(holder) = value;
    return holder;
  }
  static std::string Jq(const Json::Value& answer, const std::string& filter) { return testing::jq(answer, filter); }
};

TEST_F(RpcTranslation, TheTwoTypesAreNamedAsTheyTravel) {
  // Compared to the character, spaces included: CreateData finds a type by this exact string, so a
  // changed spelling would be a different type.
  EXPECT_EQ(serialization::type_name<bin_to_json_input>(),
            "class std::tuple<class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> "
            ">,class std::vector<unsigned char,class std::allocator<unsigned char> > >");
  EXPECT_EQ(
      serialization::type_name<json_value_answer>(),
      "struct std::pair<class Json::Value,class std::tuple<struct std::_Ignore const ,struct std::_Ignore const > "
      ">");
  // Both have creators and converters while the module lives.
  EXPECT_NE(serialization::GetBinSerializationModule()->CreateData(serialization::type_name<bin_to_json_input>()),
            nullptr);
  serialization::holder_ptr answer;
  json_value_answer* value = serialization::make_data<json_value_answer>(answer);
  ASSERT_NE(value, nullptr);
  value->first = Json::Value(7);
  // The pair becomes an array of two: the value, then the tuple of two ignored elements, each
  // written as null.
  EXPECT_EQ(Jq(serialization::GetJsonConversionModule()->DataToJson(answer), ".data"), "[7,[null,null]]\n");
}

TEST_F(RpcTranslation, ARegisteredTypesBytesGiveItsJson) {
  Json::Value answer;
  // The least significant byte comes first, so 05 00 00 00 reads as 5.
  ASSERT_TRUE(Translate(Tuple("int32", {5, 0, 0, 0}), &answer));
  EXPECT_EQ(Jq(answer, "[.type, .data]"), "[\"int32\",5]\n");
  // Two bytes per character, low byte first, with no length or terminator: 68 00 is h and E9 00 is
  // é.
  ASSERT_TRUE(Translate(Tuple("wstring", {'h', 0, 0xE9, 0}), &answer));
  EXPECT_EQ(Jq(answer, ".data"), "\"hé\"\n");
  // Inside a tuple each part carries a four-byte count: 1 and then 'x' for the string, 2 and then
  // 7, 8 for the byte vector.
  const std::vector<std::uint8_t> tuple_bytes{1, 0, 0, 0, 'x', 2, 0, 0, 0, 7, 8};
  ASSERT_TRUE(Translate(Tuple(serialization::type_name<bin_to_json_input>(), tuple_bytes), &answer));
  EXPECT_EQ(Jq(answer, ".data"), "[\"x\",[7,8]]\n");
}

TEST_F(RpcTranslation, AnUnknownTypeNameGivesNull) {
  // Starts as 1 because a default Json::Value is already null; only a written answer can make the
  // check below pass.
  Json::Value answer(1);
  ASSERT_TRUE(Translate(Tuple("struct nobody::knows_this", {1, 2}), &answer));
  EXPECT_TRUE(answer.isNull());
  EXPECT_EQ(Jq(answer, "."), "null\n");
}

// The input as JSON: inside the tuple's envelope, or bare; another type's envelope or another
// data type is not handled; malformed JSON is the reader's error.
TEST_F(RpcTranslation, JsonInputAndInputOfOtherTypes) {
  // The tuple as plain JSON, ["int32",[6,0,0,0]]. The failing cases further down copy it and spoil
  // one thing each.
  Json::Value bare(Json::arrayValue);
  bare.append("int32");
  Json::Value bytes(Json::arrayValue);
  for (int byte : {6, 0, 0, 0}) bytes.append(byte);
  bare.append(bytes);
  Json::Value answer;
  ASSERT_TRUE(Translate(JsonData(bare), &answer));
  EXPECT_EQ(Jq(answer, ".data"), "6\n");
  const Json::Value wrapped = serialization::WrapJsonData(serialization::type_name<bin_to_json_input>(), bare);
  ASSERT_TRUE(Translate(JsonData(wrapped), &answer));
  EXPECT_EQ(Jq(answer, ".data"), "6\n");
  // The envelope's type decides here: int32 is not the tuple's type, so the request is left
  // unhandled and no error is raised.
  EXPECT_FALSE(Translate(JsonData(serialization::WrapJsonData("int32", Json::Value(6)))));
  serialization::holder_ptr number;
  *serialization::make_data<int>(number) = 6;
  EXPECT_FALSE(Translate(number));
  EXPECT_FALSE(Translate(nullptr));

  // Three elements against a tuple of two: the count is checked, and the extra element is not
  // ignored.
  Json::Value three = bare;
  three.append(1);
  const auto size_error = qel::test::error_of([&] { Translate(JsonData(three)); });
  EXPECT_STREQ(size_error.what(), "qel::serialization::FromJson: Array size is not he same as tuple size.");
  EXPECT_EQ(size_error.code(), 3);
  // The outer array is well formed, so the error comes from the reader of the byte vector and not
  // from the tuple's.
  Json::Value not_bytes = bare;
  not_bytes[1] = "text";
  const auto bytes_error = qel::test::error_of([&] { Translate(JsonData(not_bytes)); });
  EXPECT_STREQ(bytes_error.what(), "qel::serialization::SeqContainerFromJson: Array value expected.");
  // A bare string has no envelope and is taken for the tuple itself, whose reader then wants an
  // array.
  const auto array_error = qel::test::error_of([&] { Translate(JsonData(Json::Value("int32"))); });
  EXPECT_STREQ(array_error.what(), "qel::serialization::FromJson: Array value expected.");
  // A null in place of the byte array passes the reader as an empty list, so the error comes
  // later, from converting an int32 that was never filled.
  Json::Value no_bytes = bare;
  no_bytes[1] = Json::Value();
  // No bytes are given to the new data, which then has nothing to convert.
  EXPECT_THROW(Translate(JsonData(no_bytes)), exceptions::error);
}

}  // namespace
}  // namespace qel::event_routing::rpc
