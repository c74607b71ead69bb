/*
 * Checks how the data classes keep a value and its bytes in step. Bytes go in through set_bytes
 * and come out through bytes_of, values are read with Value and changed through MakeWritable, and
 * state() between the steps tells which of the two sides is current. Further tests pin the byte
 * layout of single classes and the wording of the errors. The last two let two threads read the
 * same data and count the conversions.
 */
#include "serialization/data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "expect_error.h"
#include "serialization/data_types.h"
#include "serialization/testing/counting_data.h"

namespace qel::serialization {
namespace {

using bytes_t = std::vector<std::uint8_t>;

// Returns a copy, so a result can still be compared after the data has been changed. The size
// starts at 99 so that a call that fails to set it cannot pass for an empty result.
bytes_t bytes_of(const IData& data) {
  const std::uint8_t* first = nullptr;
  std::size_t size = 99;
  data.GetSerializedData(first, size);
  EXPECT_NE(first, nullptr);
  return bytes_t(first, first + size);
}

void set_bytes(IData& data, const bytes_t& bytes) { data.SetSerializedData(bytes.data(), bytes.size()); }

// A function template, so that each data class gives a plain function whose address fits the
// pointers in new_data_case.
template <typename Data>
std::string value_error_of_new_data() {
  Data data;
  return test::error_of([&] { data.Value(); }).what();
}

template <typename Data>
std::string bytes_error_of_new_data() {
  Data data;
  const std::uint8_t* first = nullptr;
  std::size_t size = 0;
  return test::error_of([&] { data.GetSerializedData(first, size); }).what();
}

// `rendering` is the type text expected between the angle brackets of the message; the two
// functions each make new data and return the error text of one access.
struct new_data_case {
  std::string rendering;
  std::string (*value_error)();
  std::string (*bytes_error)();
};

TEST(ConcreteData, NewDataFailsWithItsRendering) {
  // Renderings that end in '>' carry a trailing space, so the closing bracket stays apart: "class
  // std::tuple<> " gives "ConcreteData<class std::tuple<> >::Value". The expected class is
  // ConcreteData throughout, even for data made as PodData or IntegerData.
  const new_data_case cases[] = {
      {"bool", &value_error_of_new_data<PodData<bool>>, &bytes_error_of_new_data<PodData<bool>>},
      {"char", &value_error_of_new_data<PodData<char>>, &bytes_error_of_new_data<PodData<char>>},
      {"signed char", &value_error_of_new_data<IntegerData<signed char>>,
       &bytes_error_of_new_data<IntegerData<signed char>>},
      {"short", &value_error_of_new_data<IntegerData<short>>, &bytes_error_of_new_data<IntegerData<short>>},
      {"int", &value_error_of_new_data<IntegerData<int>>, &bytes_error_of_new_data<IntegerData<int>>},
      {"__int64", &value_error_of_new_data<IntegerData<std::int64_t>>,
       &bytes_error_of_new_data<IntegerData<std::int64_t>>},
      {"unsigned char", &value_error_of_new_data<IntegerData<unsigned char>>,
       &bytes_error_of_new_data<IntegerData<unsigned char>>},
      {"unsigned short", &value_error_of_new_data<IntegerData<unsigned short>>,
       &bytes_error_of_new_data<IntegerData<unsigned short>>},
      {"unsigned int", &value_error_of_new_data<IntegerData<unsigned int>>,
       &bytes_error_of_new_data<IntegerData<unsigned int>>},
      {"unsigned __int64", &value_error_of_new_data<IntegerData<std::uint64_t>>,
       &bytes_error_of_new_data<IntegerData<std::uint64_t>>},
      {"float", &value_error_of_new_data<PodData<float>>, &bytes_error_of_new_data<PodData<float>>},
      {"double", &value_error_of_new_data<PodData<double>>, &bytes_error_of_new_data<PodData<double>>},
      {"long double", &value_error_of_new_data<PodData<long double>>, &bytes_error_of_new_data<PodData<long double>>},
      {"class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > ",
       &value_error_of_new_data<string_data_t>, &bytes_error_of_new_data<string_data_t>},
      {"class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> > ",
       &value_error_of_new_data<wstring_data_t>, &bytes_error_of_new_data<wstring_data_t>},
      {"class std::vector<unsigned char,class std::allocator<unsigned char> > ", &value_error_of_new_data<blob_data_t>,
       &bytes_error_of_new_data<blob_data_t>},
      {"class Json::Value", &value_error_of_new_data<json_data_t>, &bytes_error_of_new_data<json_data_t>},
      {"struct qel::serialization::unknown_data", &value_error_of_new_data<SerializableData<unknown_data>>,
       &bytes_error_of_new_data<SerializableData<unknown_data>>},
      {"class std::tuple<> ", &value_error_of_new_data<SerializableData<std::tuple<>>>,
       &bytes_error_of_new_data<SerializableData<std::tuple<>>>},
  };
  for (const new_data_case& c : cases) {
    SCOPED_TRACE(c.rendering);
    EXPECT_EQ(c.value_error(), "qel::serialization::ConcreteData<" + c.rendering + ">::Value: Invalid data.");
    EXPECT_EQ(c.bytes_error(),
              "qel::serialization::ConcreteData<" + c.rendering + ">::GetSerializedData: Invalid data.");
  }
  IntegerData<int> data;
  // State 0 means that neither the value nor the bytes are valid, which is why both accesses above
  // fail.
  EXPECT_EQ(data.state(), 0u);
  EXPECT_EQ(test::error_of([&] { data.Value(); }).code(), -1);
}

TEST(ConcreteData, StateFollowsTheTable) {
  SerializableData<std::tuple<std::string>> data;
  EXPECT_EQ(data.state(), 0u);
  // A string inside a compound has a four-byte length in front, lowest byte first: 1, 0, 0, 0 is
  // length 1, then 'x'.
  set_bytes(data, {1, 0, 0, 0, 'x'});
  EXPECT_EQ(data.state(), state_bits::bytes_valid);
  EXPECT_EQ(std::get<0>(data.Value()), "x");
  // Reading the value converts the bytes and adds the value bit; the bytes stay valid beside it.
  EXPECT_EQ(data.state(), state_bits::bytes_valid | state_bits::value_valid);
  // Writable from both: the value stays what the bytes said, the bytes become stale.
  std::get<0>(data.MakeWritable()) = "yz";
  EXPECT_EQ(data.state(), state_bits::value_valid);
  // The bytes were stale, so this call writes them anew from "yz", with length 2 in front, and
  // both bits are set again.
  EXPECT_EQ(bytes_of(data), (bytes_t{2, 0, 0, 0, 'y', 'z'}));
  EXPECT_EQ(data.state(), state_bits::bytes_valid | state_bits::value_valid);
  // New bytes make the old value "yz" stale at once. The four zeros are a length of 0, so the next
  // Value gives an empty string.
  set_bytes(data, {0, 0, 0, 0});
  EXPECT_EQ(data.state(), state_bits::bytes_valid);
  EXPECT_EQ(std::get<0>(data.Value()), "");

  // Writable from bytes alone: the value is read from them first.
  SerializableData<std::tuple<std::string>> fresh;
  set_bytes(fresh, {1, 0, 0, 0, 'q'});
  EXPECT_EQ(std::get<0>(fresh.MakeWritable()), "q");
  // The bytes lose their bit as soon as MakeWritable is called, although nothing was written
  // through the reference here.
  EXPECT_EQ(fresh.state(), state_bits::value_valid);
}

TEST(ConcreteData, EmptyBytesGiveEmptyValuesAndTheBlobSizeError) {
  blob_data_t blob;
  // data() of an empty vector may be null, so SetSerializedData has to accept a null pointer with
  // size 0.
  set_bytes(blob, {});
  EXPECT_TRUE(blob.Value().empty());
  string_data_t text;
  set_bytes(text, {});
  EXPECT_TRUE(text.Value().empty());
  wstring_data_t wide;
  set_bytes(wide, {});
  EXPECT_TRUE(wide.Value().empty());
  // No bytes are a complete value for blobs and top-level strings, but an int needs exactly four.
  // The message names PodData because IntegerData inherits Deserialize from it.
  IntegerData<int> number;
  set_bytes(number, {});
  const exceptions::error error = test::error_of([&] { number.Value(); });
  EXPECT_STREQ(error.what(), "qel::serialization::PodData<int>::Deserialize: Invalid blob size.");
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(number.state(), state_bits::bytes_valid);  // the failed conversion set nothing
}

TEST(PodData, ReadsExactlyItsWidth) {
  struct case_t {
    bytes_t bytes;
    bool ok;
  };
  // 0x2A in the lowest byte is 42. One byte too few and one too many both fail: short input is not
  // padded and long input is not cut.
  const case_t cases[] = {{{0x2A, 0, 0, 0}, true}, {{0x2A, 0, 0}, false}, {{0x2A, 0, 0, 0, 0}, false}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    IntegerData<int> data;
    set_bytes(data, c.bytes);
    if (c.ok) {
      EXPECT_EQ(data.Value(), 42);
    } else {
      EXPECT_STREQ(test::error_of([&] { data.Value(); }).what(),
                   "qel::serialization::PodData<int>::Deserialize: Invalid blob size.");
    }
  }
  // Four bytes are refused here because the wire form of long double is an eight-byte double.
  PodData<long double> wide;
  set_bytes(wide, {1, 0, 0, 0});
  EXPECT_STREQ(test::error_of([&] { wide.Value(); }).what(),
               "qel::serialization::PodData<long double>::Deserialize: Invalid blob size.");
}

TEST(PodData, BoolIsOneByteAndAnyNonZeroByteIsTrue) {
  PodData<bool> data;
  set_bytes(data, {7});
  EXPECT_TRUE(data.Value());
  // The value was already true from byte 7, but MakeWritable makes that byte stale, so the bytes
  // are written from the value and come out as 1.
  data.MakeWritable() = true;
  EXPECT_EQ(bytes_of(data), bytes_t{1});
  data.MakeWritable() = false;
  EXPECT_EQ(bytes_of(data), bytes_t{0});
  set_bytes(data, {0});
  EXPECT_FALSE(data.Value());
}

TEST(PodData, LongDoubleTravelsAsTheEightByteDouble) {
  PodData<long double> data;
  data.MakeWritable() = 1.5L;
  // 1.5 as a double is 0x3FF8000000000000 and -2.0 below is 0xC000000000000000, both stored with
  // the lowest byte first.
  EXPECT_EQ(bytes_of(data), (bytes_t{0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));
  set_bytes(data, {0, 0, 0, 0, 0, 0, 0, 0xC0});
  EXPECT_EQ(data.Value(), -2.0L);
}

TEST(BlobData, EmptyValueGivesSizeZeroAndAPointer) {
  blob_data_t data;
  // The call alone makes the default, empty value valid; without it GetSerializedData would fail
  // with "Invalid data."
  data.MakeWritable();
  const std::uint8_t* first = nullptr;
  std::size_t size = 7;
  data.GetSerializedData(first, size);
  // The pointer must not be null even for size 0, although an empty vector may have no storage to
  // point to.
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST(WStringData, TopLevelIsUnitsWithALastOddByteIgnored) {
  wstring_data_t data;
  // Five bytes make the units 0x0061 and 0x0062; the fifth byte, 0x63, has no partner and is
  // dropped.
  set_bytes(data, {0x61, 0, 0x62, 0, 0x63});
  EXPECT_EQ(data.Value(), L"ab");
  // U+1F600 needs a surrogate pair in UTF-16: 0xD83D and 0xDE00, which give the bytes 3D D8 00 DE.
  data.MakeWritable() = L"ab\U0001F600";
  EXPECT_EQ(bytes_of(data), (bytes_t{0x61, 0, 0x62, 0, 0x3D, 0xD8, 0x00, 0xDE}));
}

TEST(JsonData, CompactTextWithALineFeedAndTheParserReport) {
  json_data_t data;
  // JsonCpp turns a null value into an object when a key is first used on it, so no object has to
  // be made beforehand.
  data.MakeWritable()["a"] = 1;
  const bytes_t text = bytes_of(data);
  EXPECT_EQ(std::string(text.begin(), text.end()), "{\"a\":1}\n");
  set_bytes(data, {'{'});
  const std::string message = test::error_of([&] { data.Value(); }).what();
  // rfind from position 0 tests for a prefix. The parser's own words after it are not pinned, only
  // that there are some.
  EXPECT_EQ(message.rfind("Invalid JSON data: ", 0), 0u) << message;
  EXPECT_GT(message.size(), std::string("Invalid JSON data: ").size()) << message;
  // A failed parse leaves the bytes valid and does not mark a value as valid.
  EXPECT_EQ(data.state(), state_bits::bytes_valid);
}

// The reader throws its own exception when text nests too deep; it becomes the same error.
TEST(JsonData, TooDeepNestingIsInvalidJson) {
  json_data_t data;
  const std::string text(100000, '[');
  set_bytes(data, bytes_t(text.begin(), text.end()));
  const std::string message = test::error_of([&] { data.Value(); }).what();
  EXPECT_EQ(message.rfind("Invalid JSON data: ", 0), 0u) << message;
}

TEST(ConcreteDataConcurrency, TwoReadersDeserializeOnce) {
  for (int round = 0; round < 20; ++round) {
    // Each round takes new data, because only the first Value after set_bytes has a conversion for
    // the two threads to compete for.
    testing::counting_string_data data;
    data.readers_expected = 2;
    set_bytes(data, {3, 0, 0, 0, 'a', 'b', 'c'});
    const std::string* seen[2] = {};
    // Each thread writes its own slot of `seen`, and the joins come before the slots are read, so
    // the array needs no lock.
    auto read = [&data](const std::string*& out) {
      data.readers_started.fetch_add(1);
      out = &std::get<0>(data.Value());
    };
    std::thread first(read, std::ref(seen[0]));
    std::thread second(read, std::ref(seen[1]));
    first.join();
    second.join();
    EXPECT_EQ(data.deserializations.load(), 1);
    EXPECT_EQ(*seen[0], "abc");
    // Equal addresses show that both readers got the one value stored in the data, not a copy
    // each.
    EXPECT_EQ(seen[0], seen[1]);
  }
}

TEST(ConcreteDataConcurrency, TwoReadersSerializeOnce) {
  testing::counting_string_data data;
  // The value is written before the threads start, so they only read; the bytes are stale, and one
  // of the two has to serialize them.
  std::get<0>(data.MakeWritable()) = "abc";
  bytes_t seen[2];
  std::thread first([&] { seen[0] = bytes_of(data); });
  std::thread second([&] { seen[1] = bytes_of(data); });
  first.join();
  second.join();
  EXPECT_EQ(data.serializations.load(), 1);
  EXPECT_EQ(seen[0], (bytes_t{3, 0, 0, 0, 'a', 'b', 'c'}));
  EXPECT_EQ(seen[0], seen[1]);
}

}  // namespace
}  // namespace qel::serialization
