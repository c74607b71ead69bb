/*
 * Checks how values travel between C++ and JSON at two levels: through the FromJson and ToJson
 * overloads directly, and through the conversion module, whose envelope pairs a type name with a
 * "data" member. Helpers parse a text, wrap it under a type name and hand back the holder, or put
 * a C++ value in a holder for the opposite direction. Results are mostly compared as compact text,
 * and failures by their exact message. The expectations also pin what a target holds after a
 * failed read. The compound type test registers its type with the modules first and releases that
 * registration before it ends.
 */
#include "serialization/json_forms.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "expect_error.h"
#include "serialization/json_conversion_module.h"
#include "serialization/json_converters.h"
#include "serialization/register_type.h"
#include "serialization/testing/json_texts.h"

namespace qel::serialization {
namespace {

using testing::fast_text;
using testing::parse_text;

// The holder read from an envelope of `type` around the JSON `data` text.
holder_ptr from_envelope(const char* type, const std::string& data) {
  return GetJsonConversionModule()->DataFromJson(WrapJsonData(type, parse_text(data)), true);
}

// Copies the value into newly made data of type T, so that a test can hand a plain value to the
// functions that take a holder.
template <typename T>
holder_ptr made(const T& value) {
  holder_ptr holder;
  *make_data<T>(holder) = value;
  return holder;
}

// What jsoncpp itself says when the same number is asked for in the same conversion.
template <typename F>
std::string jsoncpp_text(F conversion) {
  try {
    conversion();
  } catch (const Json::LogicError& e) {
    return e.what();
  }
  // A marker instead of an exception text: a caller must check for it, or a conversion that did
  // not throw would pass for a real message.
  return "no error";
}

// Every number goes through a 64-bit conversion and is then compared with its narrowed self. For
// int32, 2147483648 narrows to -2147483648, which differs, so it overflows; 3.9 is already cut to
// 3 by the 64-bit step and passes. Booleans and strings are refused as numbers, although jsoncpp
// itself would convert true to 1.
TEST(JsonForms, NumbersAreReadAsSixtyFourBitsAndNarrowed) {
  struct number_case {
    const char* type;
    const char* data;
    const char* written;  // the value read back, written; null when an error is expected
    const char* error;
  };
  const number_case cases[] = {
      {"int32", "2147483648", nullptr, "qel::serialization::FromJson: Numeric value overflow."},
      {"int32", "3.9", "3", nullptr},
      {"int32", "-3.9", "-3", nullptr},
      {"int32", "true", nullptr, "qel::serialization::FromJson: Numeric value expected."},
      {"int32", "\"5\"", nullptr, "qel::serialization::FromJson: Numeric value expected."},
      {"int32", "-2147483648", "-2147483648", nullptr},
      {"uint8", "256", nullptr, "qel::serialization::FromJson: Numeric value overflow."},
      {"uint8", "255", "255", nullptr},
      {"int8", "-129", nullptr, "qel::serialization::FromJson: Numeric value overflow."},
      {"char", "-1", "-1", nullptr},
      {"char", "255", nullptr, "qel::serialization::FromJson: Numeric value overflow."},
      {"int16", "32768", nullptr, "qel::serialization::FromJson: Numeric value overflow."},
      {"uint16", "65535", "65535", nullptr},
      {"uint32", "4294967296", nullptr, "qel::serialization::FromJson: Numeric value overflow."},
      {"uint64", "18446744073709551615", "18446744073709551615", nullptr},
      {"int64", "-9223372036854775808", "-9223372036854775808", nullptr},
      {"bool", "1", nullptr, "qel::serialization::FromJson: Boolean value expected."},
      {"bool", "true", "true", nullptr},
      {"double", "1.5", "1.5", nullptr},
      {"double", "[1]", nullptr, "qel::serialization::FromJson: Numeric value expected."},
      {"float", "2", "2.0", nullptr},
      {"long double", "0.25", "0.25", nullptr},
      {"string", "5", nullptr, "qel::serialization::FromJson: String value expected."},
      {"wstring", "5", nullptr, "qel::serialization::FromJson: String value expected."},
  };
  for (const number_case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.data);
    // An error row checks the throw and ends there; the round trip below would have no holder to
    // work with.
    if (c.written == nullptr) {
      const exceptions::error e = test::error_of([&] { from_envelope(c.type, c.data); });
      EXPECT_STREQ(e.what(), c.error);
      // The code is the default of throw_from_json; among these forms only a tuple's size mismatch
      // passes another one.
      EXPECT_EQ(e.code(), -1);
      continue;
    }
    const holder_ptr holder = from_envelope(c.type, c.data);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->GetData()->GetTypeName(), c.type);
    // The compact writer ends its text with a line feed, which the expected texts of the table
    // leave out.
    EXPECT_EQ(fast_text(GetJsonConversionModule()->DataToJson(holder)["data"]), std::string(c.written) + "\n");
  }
}

// The 64-bit conversion runs before the narrowing check, so a number it cannot hold fails with
// jsoncpp's exception and never reaches "Numeric value overflow." For example, -1 for uint8 fails
// in asUInt64, while 256 converts and fails only when narrowed. The expected texts are taken from
// jsoncpp at run time, so its wording is not fixed here.
TEST(JsonForms, OutOfSixtyFourBitRangeIsJsoncppsOwnError) {
  const Json::Value minus_one = parse_text("-1");
  const Json::Value huge = parse_text("1e300");
  struct range_case {
    const char* type;
    const char* data;
    std::string expected;
  };
  const range_case cases[] = {
      {"uint8", "-1", jsoncpp_text([&] { minus_one.asUInt64(); })},
      {"int32", "1e300", jsoncpp_text([&] { huge.asInt64(); })},
      {"int64", "18446744073709551615", jsoncpp_text([] { parse_text("18446744073709551615").asInt64(); })},
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(c.type);
    // Without this check, a jsoncpp that accepted the number would leave the marker as the
    // expected text and blur the cause of the failure.
    ASSERT_NE(c.expected, "no error");
    try {
      from_envelope(c.type, c.data);
      // Reached only when the read did not throw. An exception of another type is not caught here
      // and fails the test by itself.
      ADD_FAILURE() << "no error";
    } catch (const Json::LogicError& e) {
      EXPECT_EQ(e.what(), c.expected);
    }
  }
}

TEST(JsonForms, SignedCharIsWrittenSignExtended) {
  // The comparison covers the kind as well as the number, since jsoncpp treats signed and unsigned
  // integers as unequal kinds.
  EXPECT_EQ(ToJson(static_cast<char>(0xFF)), Json::Value(static_cast<Json::Int64>(-1)));
  EXPECT_EQ(fast_text(GetJsonConversionModule()->DataToJson(made(static_cast<char>(0xFF)))["data"]), "-1\n");
  // 200 has its top bit set: written as a signed 8-bit value it would be -56, and isUInt64 would
  // be false.
  EXPECT_TRUE(ToJson(static_cast<std::uint8_t>(200)).isUInt64());
  // The largest 64-bit value would turn into -1 if it passed through a signed type on its way, and
  // asUInt64 would then throw.
  EXPECT_EQ(GetJsonConversionModule()->DataToJson(made(std::numeric_limits<std::uint64_t>::max()))["data"].asUInt64(),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonForms, NarrowedValueIsStoredBeforeTheOverflow) {
  // 4294967297 is 2^32 + 1, so its low 32 bits are 1. That 1 replaces the 0 set here before the
  // overflow is thrown, so a caller that catches the error must not expect its old value.
  int value = 0;
  EXPECT_THROW(FromJson(parse_text("4294967297"), value), exceptions::error);
  EXPECT_EQ(value, 1);
}

TEST(JsonForms, WideStringsTravelAsUtf8) {
  const Json::Value json = GetJsonConversionModule()->DataToJson(made(std::wstring(L"\u00e9")));
  EXPECT_EQ(json["data"].asString(), "\xC3\xA9");
  const holder_ptr back = GetJsonConversionModule()->DataFromJson(json, true);
  EXPECT_EQ(*data_cast<std::wstring>(back), L"\u00e9");
  // This character lies beyond U+FFFF: it takes four bytes in UTF-8, and a surrogate pair where
  // wchar_t has 16 bits.
  const Json::Value beyond = GetJsonConversionModule()->DataToJson(made(std::wstring(L"\U0001F600")));
  EXPECT_EQ(beyond["data"].asString(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(*data_cast<std::wstring>(GetJsonConversionModule()->DataFromJson(beyond, true)), L"\U0001F600");
  // An invalid sequence is replaced, not reported.
  EXPECT_EQ(*data_cast<std::wstring>(from_envelope("wstring", "\"a\xFF\"")), L"a\uFFFD");
  // A narrow string is taken byte for byte, so the byte that the wide form replaces survives here.
  EXPECT_EQ(*data_cast<std::string>(from_envelope("string", "\"a\xFF\"")), "a\xFF");
}

TEST(JsonForms, BinaryJsonAndStringNulls) {
  const holder_ptr blob = from_envelope("binary", "[1,2,255]");
  EXPECT_EQ(*data_cast<std::vector<std::uint8_t>>(blob), (std::vector<std::uint8_t>{1, 2, 255}));
  EXPECT_EQ(fast_text(GetJsonConversionModule()->DataToJson(blob)["data"]), "[1,2,255]\n");
  EXPECT_EQ(fast_text(GetJsonConversionModule()->DataToJson(made(std::vector<std::uint8_t>{}))["data"]), "[]\n");
  EXPECT_STREQ(test::error_of([] { from_envelope("binary", "[1,2,256]"); }).what(),
               "qel::serialization::FromJson: Numeric value overflow.");
  // A null "data" gives no holder at all for this type, rather than the empty vector that FromJson
  // makes of null when called directly.
  EXPECT_EQ(from_envelope("binary", "null"), nullptr);
  // An empty object is not null to jsoncpp, so it gets past the clearing branch and fails the
  // array check.
  EXPECT_STREQ(test::error_of([] { from_envelope("binary", "{}"); }).what(),
               "qel::serialization::SeqContainerFromJson: Array value expected.");
  // For "json" null is itself a value: the holder exists and contains it, unlike the null holder
  // of "binary" and "string".
  const holder_ptr json_null = from_envelope("json", "null");
  ASSERT_NE(json_null, nullptr);
  EXPECT_TRUE(data_cast<Json::Value>(json_null)->isNull());
  EXPECT_EQ(from_envelope("string", "null"), nullptr);
  EXPECT_EQ(fast_text(*data_cast<Json::Value>(from_envelope("json", "{\"a\":[1]}"))), "{\"a\":[1]}\n");
}

TEST(JsonForms, BytesAreUnsignedNumbersUpTo255) {
  std::vector<std::byte> bytes;
  FromJson(parse_text("[0,7,255]"), bytes);
  EXPECT_EQ(bytes, (std::vector<std::byte>{std::byte{0}, std::byte{7}, std::byte{255}}));
  const Json::Value written = ToJson(bytes);
  EXPECT_EQ(fast_text(written), "[0,7,255]\n");
  EXPECT_TRUE(written[0].isUInt64());
  struct byte_case {
    const char* json;
    const char* error;
  };
  const byte_case cases[] = {
      {"256", "qel::serialization::FromJson: Numeric value overflow."},
      {"\"1\"", "qel::serialization::FromJson: Numeric value expected."},
      {"true", "qel::serialization::FromJson: Numeric value expected."},
      {"null", "qel::serialization::FromJson: Numeric value expected."},
  };
  for (const byte_case& c : cases) {
    SCOPED_TRACE(c.json);
    // The starting 9 is none of the inputs, so a value stored before the throw would show. This
    // differs from the integer forms, which store the narrowed number first.
    std::byte value{9};
    EXPECT_STREQ(test::error_of([&] { FromJson(parse_text(c.json), value); }).what(), c.error);
    EXPECT_EQ(value, std::byte{9});  // a failed read leaves the byte alone
  }
  // The same null that a single byte refuses clears a sequence of bytes.
  FromJson(parse_text("null"), bytes);
  EXPECT_TRUE(bytes.empty());
}

TEST(JsonForms, UnknownDataHasNoJsonForm) {
  holder_ptr holder;
  make_data<unknown_data>(holder)->type = "x";
  // Data without a JSON form is written as a bare null, not as an envelope, and reading its type
  // name back gives a null holder instead of an error.
  EXPECT_EQ(GetJsonConversionModule()->DataToJson(holder), Json::Value());
  EXPECT_EQ(from_envelope("struct qel::serialization::unknown_data", "[\"x\",[]]"), nullptr);
}

TEST(JsonForms, TuplesPairsIgnoreAndOptionals) {
  std::tuple<int> one;
  const exceptions::error size = test::error_of([&] { FromJson(parse_text("[1,2]"), one); });
  EXPECT_STREQ(size.what(), "qel::serialization::FromJson: Array size is not he same as tuple size.");
  // The code carries the size of the array that was read, here 2 for "[1,2]", not the size of the
  // tuple.
  EXPECT_EQ(size.code(), 2);
  EXPECT_STREQ(test::error_of([&] { FromJson(parse_text("{}"), one); }).what(),
               "qel::serialization::FromJson: Array value expected.");
  // An empty array matches the zero elements. The array check still matters here, because an empty
  // object has size 0 too.
  std::tuple<> none;
  FromJson(parse_text("[]"), none);
  EXPECT_EQ(fast_text(ToJson(none)), "[]\n");

  std::pair<std::string, bool> pair;
  FromJson(parse_text("[\"a\",true]"), pair);
  EXPECT_EQ(pair, std::make_pair(std::string("a"), true));
  EXPECT_EQ(fast_text(ToJson(pair)), "[\"a\",true]\n");
  EXPECT_STREQ(test::error_of([&] { FromJson(parse_text("[1]"), pair); }).what(),
               "qel::serialization::FromJson: Array size should be exactly 2.");
  EXPECT_STREQ(test::error_of([&] { FromJson(parse_text("1"), pair); }).what(),
               "qel::serialization::FromJson: Array value expected.");

  // std::ignore is written null and not read, only counted.
  using with_ignore = std::tuple<int, const detail::json_ignore_type>;
  // The ignored element is const, which works because its reader takes the target by const
  // reference and writes nothing.
  with_ignore ignoring{4, std::ignore};
  EXPECT_EQ(fast_text(ToJson(ignoring)), "[4,null]\n");
  FromJson(parse_text("[5,{\"anything\":[]}]"), ignoring);
  EXPECT_EQ(std::get<0>(ignoring), 5);

  // Null acts at the level where it stands: inside the array it empties one entry, while in place
  // of the array it empties the outer optional. The old entry 1 must not survive, since the reader
  // makes a new vector before filling it.
  std::optional<std::vector<std::optional<int>>> optional = std::vector<std::optional<int>>{1};
  FromJson(parse_text("[null,3]"), optional);
  ASSERT_TRUE(optional.has_value());
  EXPECT_EQ(*optional, (std::vector<std::optional<int>>{std::nullopt, 3}));
  EXPECT_EQ(fast_text(ToJson(optional)), "[null,3]\n");
  FromJson(parse_text("null"), optional);
  EXPECT_FALSE(optional.has_value());
  EXPECT_EQ(fast_text(ToJson(optional)), "null\n");
  std::vector<int> cleared{1, 2};
  SeqContainerFromJson(NullJsonValue(), cleared);
  EXPECT_TRUE(cleared.empty());
  // Both calls must return the same object, as references to it are handed out for missing
  // members.
  EXPECT_EQ(&NullJsonValue(), &NullJsonValue());
}

// A record shaped like a monitored handler run: a number and a time with their own null rules,
// a text without one, and nested records.
struct timing {
  std::int32_t level = -1;
  std::string description;
  double seconds = std::numeric_limits<double>::quiet_NaN();
  // Self is deduced as const for writing and non-const for reading, so one list of members serves
  // both directions.
  template <typename Self>
  static auto json_members(Self& self) {
    return std::make_tuple(json_member("pathLevel", self.level, -1), json_member("description", self.description),
                           json_member("durationSec", self.seconds, std::numeric_limits<double>::quiet_NaN()));
  }
};
struct handling {
  std::optional<timing> active;
  std::vector<timing> declined;
  std::int64_t count = 0;
  template <typename Self>
  static auto json_members(Self& self) {
    return std::make_tuple(json_member("activeHandler", self.active), json_member("notHandledBy", self.declined),
                           json_member("count", self.count));
  }
};

TEST(JsonForms, RecordsAreObjectsWithOneMemberPerField) {
  handling record;
  record.active = timing{2, "a", 0.5};
  record.declined = {timing{1, "b", 0.25}};
  record.count = 3;
  // jsoncpp keeps object members sorted by name, so "count" comes before "notHandledBy" although
  // the record lists it last. Reading goes by name and does not depend on that order.
  const std::string text = fast_text(ToJson(record));
  EXPECT_EQ(text,
            "{\"activeHandler\":{\"description\":\"a\",\"durationSec\":0.5,\"pathLevel\":2},\"count\":3,"
            "\"notHandledBy\":[{\"description\":\"b\",\"durationSec\":0.25,\"pathLevel\":1}]}\n");
  handling back;
  FromJson(parse_text(text), back);
  ASSERT_TRUE(back.active.has_value());
  EXPECT_EQ(back.active->level, 2);
  EXPECT_EQ(back.active->description, "a");
  EXPECT_EQ(back.active->seconds, 0.5);
  ASSERT_EQ(back.declined.size(), 1u);
  EXPECT_EQ(back.declined[0].description, "b");
  EXPECT_EQ(back.count, 3);
}

TEST(JsonForms, MissingMembersReadAsNull) {
  // Filled beforehand so that the resets are visible: the first two members are cleared before
  // "count", the last in the list, throws.
  handling record;
  record.active = timing{2, "a", 0.5};
  record.declined = {timing{}};
  // A missing optional becomes absent and a missing sequence empty; a number without a null
  // rule fails as null does.
  const exceptions::error count = test::error_of([&] { FromJson(parse_text("{}"), record); });
  EXPECT_STREQ(count.what(), "qel::serialization::FromJson: Numeric value expected.");
  EXPECT_FALSE(record.active.has_value());
  EXPECT_TRUE(record.declined.empty());

  // The expected fields hold after a failed read too. With only "pathLevel" 7, the level is
  // stored, the missing description throws, and the seconds keep 1.0. In the overflow row the
  // description is already read, and the level holds the narrowed -2147483648 when the error
  // leaves.
  struct member_case {
    const char* json;
    std::int32_t level;
    bool nan_seconds;
    const char* error;
  };
  // Members are read in order: what follows a failing member keeps its value (1.0).
  const member_case cases[] = {
      {R"({"description":"d"})", -1, true, nullptr},
      {R"({"description":"d","pathLevel":null,"durationSec":null})", -1, true, nullptr},
      {R"({"description":"d","pathLevel":7,"durationSec":1})", 7, false, nullptr},
      {R"({"pathLevel":7})", 7, false, "qel::serialization::FromJson: String value expected."},
      {R"({"description":null})", -1, false, "qel::serialization::FromJson: String value expected."},
      // Not an object: every member reads as null.
      {R"([7,"d"])", -1, false, "qel::serialization::FromJson: String value expected."},
      {R"({"description":"d","pathLevel":2147483648})", -2147483647 - 1, false,
       "qel::serialization::FromJson: Numeric value overflow."},
  };
  for (const member_case& c : cases) {
    SCOPED_TRACE(c.json);
    // The level 5 and the text "old" occur in no expected result, so a member that was skipped
    // cannot look as if it had been read.
    timing value{5, "old", 1.0};
    if (c.error == nullptr) {
      FromJson(parse_text(c.json), value);
      EXPECT_EQ(value.description, "d");
    } else {
      EXPECT_STREQ(test::error_of([&] { FromJson(parse_text(c.json), value); }).what(), c.error);
    }
    EXPECT_EQ(value.level, c.level);
    EXPECT_EQ(std::isnan(value.seconds), c.nan_seconds);
  }

  // An absent optional is made with the record's defaults before it is read.
  handling partial;
  // "count" has to be present because it has no null rule. The level and seconds missing from the
  // inner object go through their fallbacks, which equal the field defaults.
  FromJson(parse_text(R"({"activeHandler":{"description":"x"},"count":1})"), partial);
  ASSERT_TRUE(partial.active.has_value());
  EXPECT_EQ(partial.active->level, -1);
  EXPECT_TRUE(std::isnan(partial.active->seconds));
}

using registered_tuple = std::tuple<std::int32_t, std::wstring, std::optional<std::uint8_t>>;

TEST(JsonForms, RegisteredCompoundTravelsAsItsTuple) {
  tasklib::registrations list;
  register_type<registered_tuple>(list);
  // The holder made here dies with the statement, so only the JSON stays behind and no data of the
  // registered type is still held.
  const Json::Value json = GetJsonConversionModule()->DataToJson(made(registered_tuple{-7, L"w", std::uint8_t{9}}));
  EXPECT_EQ(json["type"].asString(), type_name<registered_tuple>());
  EXPECT_EQ(fast_text(json["data"]), "[-7,\"w\",9]\n");
  {
    // The inner block ends the life of this holder before the list is cleared.
    const holder_ptr back = GetJsonConversionModule()->DataFromJson(json, true);
    EXPECT_EQ(*data_cast<registered_tuple>(back), (registered_tuple{-7, L"w", std::uint8_t{9}}));
  }
  // The binary creator's release waits for the last holder of its data.
  list.clear();
  // Clearing the list removed the converters, and an envelope of a type that is no longer known
  // reads as a null holder, not as an error.
  EXPECT_EQ(GetJsonConversionModule()->DataFromJson(json, true), nullptr);
}

// This form reports failure by returning false where FromJson would throw: "[1]" has the wrong
// size for an empty tuple and "{}" is no array. It takes either the bare value or an envelope that
// names the expected type.
TEST(DataFromJsonOfT, ReadsBareValuesAndEnvelopesOfItsType) {
  struct typed_case {
    const char* json;
    bool read;
  };
  const std::string empty_name = type_name<std::tuple<>>();
  const typed_case cases[] = {
      {"[]", true},
      {"[1]", false},
      {"{}", false},
  };
  for (const typed_case& c : cases) {
    SCOPED_TRACE(c.json);
    std::tuple<> value;
    EXPECT_EQ(DataFromJson(made(parse_text(c.json)), empty_name, value), c.read);
  }
  std::tuple<> value;
  EXPECT_TRUE(DataFromJson(made(WrapJsonData(empty_name, parse_text("[]"))), empty_name, value));
  // The data would fit the empty tuple, so it is the type name alone that makes this read fail.
  EXPECT_FALSE(DataFromJson(made(WrapJsonData("class std::tuple<int>", parse_text("[]"))), empty_name, value));
  // JSON text in a string holder is not parsed; the holder must contain a JSON value.
  EXPECT_FALSE(DataFromJson(made(std::string("[]")), empty_name, value));
  EXPECT_FALSE(DataFromJson(nullptr, empty_name, value));
  std::tuple<std::string> text;
  EXPECT_TRUE(DataFromJson(made(parse_text("[\"a\"]")), type_name<std::tuple<std::string>>(), text));
  EXPECT_EQ(std::get<0>(text), "a");
}

}  // namespace
}  // namespace qel::serialization
