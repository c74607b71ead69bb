/*
 * Checks the binary layout byte for byte against Python's struct module, then the readers'
 * failures and the streams underneath. Values go through SerializableData: write_value() and
 * read_value() turn them into bytes and back, and error_reading() turns a failed read into text
 * that a table can compare. A layout_case hides its value's type behind two functions, so one
 * table holds them all, and python_layouts() evaluates the whole table in one run whose output
 * lines are matched to the cases by index. The layout test therefore needs python3, and the memory
 * test a kernel with a resettable peak.
 */
#include "serialization/binary_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <gsl/narrow>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "expect_error.h"
#include "process_memory.h"
#include "sandbox.h"
#include "serialization/data_types.h"

namespace qel::serialization {
namespace {

using blob = std::vector<std::uint8_t>;

// Stored in one byte but written as 32 bits. 200 is above 127, so it would show a sign extension:
// the bytes have to be C8 00 00 00.
enum class layout_colour : std::uint8_t { red = 1, blue = 200 };

// A value whose layout the binary layout does not know (its smallest encoding counts as 0): four
// bytes each, read by its own functions.
struct opaque_word {
  std::uint32_t word = 0;
  bool operator==(const opaque_word&) const = default;
};
// The vector templates in the header call Serialize and Deserialize unqualified. These overloads
// are found at instantiation through the namespace of opaque_word, so they have to stay in the
// same namespace as the type.
void Serialize(out_stream_ifc& stream, const opaque_word& value) { stream.write(&value.word, 4); }
void Deserialize(in_stream_ifc& stream, opaque_word& value) { stream.read(&value.word, 4); }
}  // namespace

// A specialization cannot be declared inside the unnamed namespace nested in the template's own,
// which is why that namespace is closed here and reopened below. layout_record needs none, as it
// carries its type text as a member.
template <>
struct type_text<layout_colour> {
  static std::string get() { return "enum qel::serialization::layout_colour"; }
};
template <>
struct type_text<opaque_word> {
  static std::string get() { return "struct qel::serialization::opaque_word"; }
};

namespace {

struct layout_record {
  static constexpr const char* serialization_type_text = "struct qel::serialization::layout_record";
  // Self is deduced as const when writing and non-const when reading, so a single list gives
  // std::tie read-only or assignable references as needed.
  template <typename Self>
  static auto serialization_members(Self& self) {
    // The order here is the order of the bytes. The smallest record takes 9 of them: 4 for the id,
    // 4 for the count of an empty name and 1 for the absent flags.
    return std::tie(self.id, self.name, self.flags);
  }
  bool operator==(const layout_record&) const = default;

  std::int32_t id = 0;
  std::wstring name;
  std::optional<bool> flags;
};

// Gives the form of Python's bytes.hex(), two lower-case digits per byte with the high half first:
// 200 becomes "c8".
std::string hex(const blob& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

blob unhex(const std::string& text) {
  blob bytes;
  // Written as i + 1 < size so that empty text gives no bytes; size() - 1 would wrap around there.
  // "c801" becomes {200, 1}.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}

// The bytes are copied into the result because `first` points at storage of the local `data`,
// which ends with the call.
template <typename T>
blob write_value(const T& value) {
  SerializableData<T> data;
  data.MakeWritable() = value;
  const std::uint8_t* first = nullptr;
  std::size_t size = 0;
  data.GetSerializedData(first, size);
  return blob(first, first + size);
}

// SetSerializedData() only takes the bytes over; they are decoded by Value(), so layout errors
// surface there.
template <typename T>
T read_value(const blob& bytes) {
  SerializableData<T> data;
  data.SetSerializedData(bytes.data(), bytes.size());
  return data.Value();
}

struct layout_case {
  std::string name;
  std::string python;  // an expression over struct, json
  std::function<blob()> write;
  // Decodes the bytes and compares the result with the value the case was made from.
  std::function<bool(const blob&)> reads_back;
};

// Both lambdas capture the value by copy, as they run long after this call has returned.
template <typename T>
layout_case make_case(std::string name, std::string python, T value) {
  return {std::move(name), std::move(python), [value] { return write_value(value); },
          [value](const blob& bytes) { return read_value<T>(bytes) == value; }};
}

// Each expression's bytes as Python's struct module lays them out, in hex, one line each.
std::vector<std::string> python_layouts(const std::vector<layout_case>& cases) {
  std::ostringstream script;
  // The '<' in each format selects little-endian without padding. s() counts bytes and w() counts
  // UTF-16 units, hence the division by 2. j() ends its text with a newline, so the layout's JSON
  // text is expected to do the same.
  script << "import struct, json\n"
            "P = struct.pack\n"
            "def s(t): b = t.encode('utf-8'); return P('<I', len(b)) + b\n"
            "def w(t): b = t.encode('utf-16-le'); return P('<I', len(b) // 2) + b\n"
            "def j(v): return s(json.dumps(v, separators=(',', ':')) + '\\n')\n";
  // The parentheses apply .hex() to the whole sum; without them it would bind to the last term
  // only.
  for (const layout_case& c : cases) script << "print((" << c.python << ").hex())\n";
  const std::string path = test::write_file(test::sandbox_path("layouts.py"), script.str());
  int status = -1;
  std::istringstream output(test::run_command("python3 '" + path + "'", &status));
  // An ASSERT cannot be used in a function that returns a value. A failed script shows up again in
  // the caller's check of the line count.
  EXPECT_EQ(status, 0) << script.str();
  std::vector<std::string> lines;
  // The empty tuple prints an empty line, which std::getline still delivers, so the indexes stay
  // in step.
  for (std::string line; std::getline(output, line);) lines.push_back(line);
  return lines;
}

TEST(BinaryLayout, MembersMatchPythonStruct) {
  // The keys are written in sorted order, "k" before "list", which the Python expression repeats.
  Json::Value json;
  json["k"] = 1;
  json["list"].append("x");
  // A tuple adds no bytes of its own, so a one-element tuple shows its member's layout alone. The
  // wide string, for example, is 4 units: one for 'a', two for U+1F600 and one for U+00E9. The
  // optionals give 01 FB FF for -5 and a single 00 for the absent one.
  const std::vector<layout_case> cases = {
      make_case("string", "s('abc')", std::tuple<std::string>("abc")),
      make_case("empty string", "s('')", std::tuple<std::string>("")),
      make_case("wide string beyond U+FFFF", "w('a\\U0001F600\\u00e9')",
                std::tuple<std::wstring>(L"a\U0001F600\u00e9")),
      make_case("byte vector", "P('<I3B', 3, 1, 2, 255)", std::tuple<std::vector<std::uint8_t>>({1, 2, 255})),
      make_case("std::byte vector", "P('<I2B', 2, 0, 9)",
                std::tuple<std::vector<std::byte>>({std::byte{0}, std::byte{9}})),
      make_case("sequence of int32", "P('<Iii', 2, -1, 7)", std::tuple<std::vector<std::int32_t>>({-1, 7})),
      make_case("sequence of strings", "P('<I', 2) + s('a') + s('bc')",
                std::tuple<std::vector<std::string>>({"a", "bc"})),
      make_case("optionals", "P('<BhB', 1, -5, 0)",
                std::tuple<std::optional<std::int16_t>, std::optional<std::int16_t>>(-5, std::nullopt)),
      make_case("map", "P('<I', 2) + s('a') + P('<i', 1) + s('b') + P('<i', -2)",
                std::tuple<std::map<std::string, std::int32_t>>({{"a", 1}, {"b", -2}})),
      make_case("json member", "j({'k': 1, 'list': ['x']})", std::tuple<Json::Value>(json)),
      make_case("enumeration", "P('<IB', 200, 1)", std::tuple<layout_colour, bool>(layout_colour::blue, true)),
      make_case(
          "numbers", "P('<bBhHiIqQfdd', -2, 254, -3, 65534, -4, 4000000000, -5, 2**64 - 1, 1.5, -2.25, 0.5)",
          std::tuple<std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t, std::int64_t,
                     std::uint64_t, float, double, long double>(
              -2, 254, -3, 65534, -4, 4000000000u, -5, std::numeric_limits<std::uint64_t>::max(), 1.5f, -2.25, 0.5L)),
      make_case("nested tuple and pair", "P('<bHBdq', 1, 2, 1, 3.5, 4)",
                std::tuple<std::int8_t, std::tuple<std::uint16_t, std::pair<bool, double>>, std::int64_t>(
                    1, {2, {true, 3.5}}, 4)),
      make_case("struct", "P('<i', 9) + w('n') + P('<BB', 1, 0)", std::tuple<layout_record>({9, L"n", false})),
      make_case("unknown data", "s('t') + P('<IB', 1, 9)", unknown_data{"t", {9}}),
      make_case("empty tuple", "b''", std::tuple<>()),
  };
  const std::vector<std::string> expected = python_layouts(cases);
  // Has to stop the test here, since the loop indexes `expected` by case.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(hex(cases[i].write()), expected[i]);
    // Reads Python's bytes, not the ones just written, so that matching mistakes in writer and
    // reader cannot cancel out.
    EXPECT_TRUE(cases[i].reads_back(unhex(expected[i])));
    // Bytes after the last member are ignored.
    blob longer = unhex(expected[i]);
    longer.insert(longer.end(), {0xEE, 0xFF});
    EXPECT_TRUE(cases[i].reads_back(longer));
  }
}

TEST(BinaryLayout, IgnoredElementsTakeNoBytes) {
  using ignored = std::tuple<std::int32_t, decltype(std::ignore), std::int32_t>;
  // Two int32 values make 8 bytes, with no gap for the element between them.
  EXPECT_EQ(write_value(ignored(1, std::ignore, 2)), (blob{1, 0, 0, 0, 2, 0, 0, 0}));
  const ignored back = read_value<ignored>({3, 0, 0, 0, 4, 0, 0, 0});
  EXPECT_EQ(std::get<0>(back), 3);
  EXPECT_EQ(std::get<2>(back), 4);
  using only_ignored = std::tuple<decltype(std::ignore), decltype(std::ignore)>;
  EXPECT_TRUE(write_value(only_ignored()).empty());
}

TEST(BinaryLayout, UnpairedSurrogatesComeBackUnchanged) {
  using wide = std::tuple<std::wstring>;
  // Lone surrogates are not valid UTF-16, yet the units have to pass through without being
  // replaced. The count is 3 whatever the width of wchar_t.
  const std::wstring text = {wchar_t(0xD800), L'x', wchar_t(0xDC01)};
  const blob bytes = {3, 0, 0, 0, 0x00, 0xD8, 'x', 0, 0x01, 0xDC};
  EXPECT_EQ(write_value(wide(text)), bytes);
  EXPECT_EQ(std::get<0>(read_value<wide>(bytes)), text);
}

TEST(BinaryLayout, RepeatedMapKeyKeepsItsFirstValue) {
  using mapped = std::tuple<std::map<std::string, std::int32_t>>;
  // Two entries of 9 bytes each, a one-letter key with its count and an int32. The second 'a' is
  // read in full, but emplace() leaves the existing entry alone.
  const blob bytes = {2, 0, 0, 0, 1, 0, 0, 0, 'a', 1, 0, 0, 0, 1, 0, 0, 0, 'a', 2, 0, 0, 0};
  EXPECT_EQ(std::get<0>(read_value<mapped>(bytes)), (std::map<std::string, std::int32_t>{{"a", 1}}));
}

TEST(BinaryLayout, BoolMemberByteSevenReadsTrue) {
  EXPECT_TRUE(std::get<0>(read_value<std::tuple<bool>>({7})));
  EXPECT_FALSE(std::get<0>(read_value<std::tuple<bool>>({0})));
}

// The prefix keeps the two kinds apart: qel errors come back as their bare message, a stream that
// runs dry as "runtime_error: ...". Other exception types escape and fail the test.
template <typename T>
std::string error_reading(const blob& bytes) {
  try {
    read_value<T>(bytes);
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), -1);
    return e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  }
  return "no error";
}

TEST(BinaryLayout, EveryReaderErrorWithItsTrigger) {
  using one_string = std::tuple<std::string>;
  using one_wide = std::tuple<std::wstring>;
  using bytes_member = std::tuple<std::vector<std::uint8_t>>;
  using ints = std::tuple<std::vector<std::int32_t>>;
  using mapped = std::tuple<std::map<std::int32_t, std::int32_t>>;
  using json_member = std::tuple<Json::Value>;
  const std::string missing = "runtime_error: qel::serialization::in_blob_stream_base::get_impl: Missing data";
  struct case_t {
    const char* trigger;
    std::string actual;
    std::string expected;
  };
  // Counts are held against the whole blob first and the bytes left second. With the 7-byte string
  // blobs, 8 is an invalid size, while 4 passes and then finds only 3 bytes left. The wide count 3
  // passes against 6 bytes, but the 2 left hold one unit. A count that is itself cut short fails
  // in the stream, with the same text.
  const case_t cases[] = {
      {"string runs past the end", error_reading<one_string>({4, 0, 0, 0, 'a', 'b', 'c'}), missing},
      {"string longer than the blob", error_reading<one_string>({8, 0, 0, 0, 'a', 'b', 'c'}),
       "qel::serialization::Deserialize: Invalid string size: 8"},
      {"wide count beyond the blob", error_reading<one_wide>({9, 0, 0, 0, 'a', 0}),
       "qel::serialization::Deserialize: Invalid string size: 9"},
      {"wide count within bytes, not units", error_reading<one_wide>({3, 0, 0, 0, 'a', 0}), missing},
      {"byte vector beyond the blob", error_reading<bytes_member>({6, 0, 0, 0, 1}),
       "qel::serialization::DeserializeSeqContainer: Invalid container size: 6"},
      {"sequence beyond the blob", error_reading<ints>({0xFF, 0xFF, 0xFF, 0xFF}),
       "qel::serialization::DeserializeSeqContainer: Invalid container size: 4294967295"},
      {"sequence runs past the end", error_reading<ints>({2, 0, 0, 0, 1, 0, 0, 0}), missing},
      {"map beyond the blob", error_reading<mapped>({7, 0, 0, 0, 1, 0}),
       "qel::serialization::Deserialize: Invalid container size: 7"},
      {"count cut short", error_reading<one_string>({1, 0}), missing},
      {"empty blob", error_reading<std::tuple<std::int64_t>>({}), missing},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.trigger);
    EXPECT_EQ(c.actual, c.expected);
  }
  const std::string json_error = error_reading<json_member>({1, 0, 0, 0, '{'});
  // Only the prefix and the line position are compared; the rest of the message is left open.
  EXPECT_EQ(json_error.rfind("Invalid JSON data: ", 0), 0u) << json_error;
  EXPECT_NE(json_error.find("Line 1"), std::string::npos) << json_error;
}

// The bytes of a count followed by `rest` zero bytes: each element kind's reader must see that the
// rest cannot hold the count before it makes anything for it.
blob count_then_zeros(std::uint32_t count, std::size_t rest) {
  blob bytes(4 + rest, 0);
  // Lowest byte first, so 17 becomes 11 00 00 00. The zeros after it decode as empty strings,
  // empty sequences or zero numbers, which is why a count that fits reads without error.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(count >> (8 * i));
  return bytes;
}

TEST(BinaryLayout, ACountTheRestCannotHoldIsMissingData) {
  const std::string missing = "runtime_error: qel::serialization::in_blob_stream_base::get_impl: Missing data";
  // 64 bytes after the count: room for 16 elements of 4 bytes, not for 17.
  const blob seventeen = count_then_zeros(17, 64);
  const blob sixteen = count_then_zeros(16, 64);
  struct case_t {
    const char* kind;
    std::string too_many;
    std::string enough;
  };
  // The elements take at least 4 bytes each, and an empty string or sequence is just its count, so
  // 64 / 4 = 16 fit. The unknown layout has no smallest size to check against: its 17th element
  // fails in its own read, with the same message.
  const case_t cases[] = {
      {"strings", error_reading<std::tuple<std::vector<std::string>>>(seventeen),
       error_reading<std::tuple<std::vector<std::string>>>(sixteen)},
      {"wide strings", error_reading<std::tuple<std::vector<std::wstring>>>(seventeen),
       error_reading<std::tuple<std::vector<std::wstring>>>(sixteen)},
      {"sequences", error_reading<std::tuple<std::vector<std::vector<std::int32_t>>>>(seventeen),
       error_reading<std::tuple<std::vector<std::vector<std::int32_t>>>>(sixteen)},
      {"32-bit numbers", error_reading<std::tuple<std::vector<std::int32_t>>>(seventeen),
       error_reading<std::tuple<std::vector<std::int32_t>>>(sixteen)},
      {"pairs of 16-bit numbers",
       error_reading<std::tuple<std::vector<std::pair<std::int16_t, std::uint16_t>>>>(seventeen),
       error_reading<std::tuple<std::vector<std::pair<std::int16_t, std::uint16_t>>>>(sixteen)},
      {"unknown layouts", error_reading<std::tuple<std::vector<opaque_word>>>(seventeen),
       error_reading<std::tuple<std::vector<opaque_word>>>(sixteen)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.too_many, missing);
    EXPECT_EQ(c.enough, "no error");
  }
  // Records of 4 bytes at least (id, empty name, no flags take 9); maps of two 32-bit numbers.
  EXPECT_EQ(error_reading<std::tuple<std::vector<layout_record>>>(count_then_zeros(8, 64)), missing);
  // 64 / 9 gives 7 records, so 7 are read from 63 bytes and 8 are refused.
  EXPECT_EQ(error_reading<std::tuple<std::vector<layout_record>>>(count_then_zeros(7, 64)), "no error");
  // An entry takes 8 bytes, so 8 fit and 9 do not. The extra parentheses keep the comma in the
  // map's type from splitting the macro argument.
  EXPECT_EQ((error_reading<std::tuple<std::map<std::int32_t, std::int32_t>>>(count_then_zeros(9, 64))), missing);
  // Three words use the 12 bytes up exactly: the path that grows element by element must accept a
  // blob without a remainder.
  EXPECT_EQ((error_reading<std::tuple<std::vector<opaque_word>>>(count_then_zeros(3, 12))), "no error");
}

// A 16 MiB blob of a string list whose count claims nearly as many elements as the blob has bytes
// (the check against the whole blob lets it pass) once made a 32-byte string per claimed element,
// about 512 MiB, before the first missing byte was noticed. Measured by the kernel's peak resident
// set.
TEST(BinaryLayout, AHostileCountOfAStringListAllocatesNothingForIt) {
  constexpr std::size_t kBlob = 16u << 20;
  // The count is 16777208, just under the blob's 16777216 bytes. At 4 bytes per empty string the
  // rest holds only 4194303 elements, so require_room() refuses it before resize().
  const blob hostile = count_then_zeros(static_cast<std::uint32_t>(kBlob - 8), kBlob - 4);
  SerializableData<std::tuple<std::vector<std::wstring>>> data;
  // Done before the peak is reset, so that the blob's own memory is part of the baseline. That is
  // also why read_value(), which sets and decodes in one call, is not used.
  data.SetSerializedData(hostile.data(), hostile.size());
  ASSERT_TRUE(test::reset_peak_memory()) << "the kernel keeps no resettable peak";
  const std::int64_t before = test::process_status_kib("VmHWM");
  ASSERT_GT(before, 0);
  EXPECT_THROW(data.Value(), std::runtime_error);
  const std::int64_t grown = test::process_status_kib("VmHWM") - before;
  RecordProperty("peak_growth_kib", std::to_string(grown));
  // The limit of 64 MiB leaves room for incidental allocations and still lies far below what one
  // string per claimed element would take.
  EXPECT_LT(grown, 64 * 1024) << "KiB over the peak before the read";
}

TEST(BinaryLayout, FailingReadLeavesTheDataAsItWas) {
  SerializableData<std::tuple<std::string>> data;
  std::get<0>(data.MakeWritable()) = "kept";
  // A count of 9 in a blob of 4 bytes, so decoding stops at the size check.
  const blob broken = {9, 0, 0, 0};
  data.SetSerializedData(broken.data(), broken.size());
  EXPECT_ANY_THROW(data.Value());
  // The bytes stay the only current form: a failed decode must not mark the value as valid.
  EXPECT_EQ(data.state(), state_bits::bytes_valid);
}

// The 300 bytes are too many for the inline buffer, so they go to the target directly, but only
// after the 10 buffered ones, or the order would be lost. The last 3 are buffered again and arrive
// with finish().
TEST(OutBlobStream, SmallWritesAreGatheredAndLargeOnesGoStraightThrough) {
  blob target;
  out_blob_stream stream(target);
  blob first(10), second(300);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i);
  // The cast wraps at 256, for example 100 + 200 becomes 44, so the block carries a changing
  // pattern that would show shifted bytes.
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::uint8_t>(100 + i);
  stream.write(first.data(), first.size());
  EXPECT_TRUE(target.empty());  // still in the inline buffer
  stream.write(second.data(), second.size());
  EXPECT_EQ(target.size(), 310u);
  stream.write(first.data(), 3);
  EXPECT_EQ(target.size(), 310u);
  stream.finish();
  blob expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  expected.insert(expected.end(), first.begin(), first.begin() + 3);
  EXPECT_EQ(target, expected);
}

TEST(OutBlobStream, FullBufferIsFlushedBeforeASmallWrite) {
  blob target;
  out_blob_stream stream(target);
  // To reach the flush, 200 bytes must fit the inline buffer and 300 must not; a different buffer
  // size needs different chunks.
  const blob chunk(200, 7);
  stream.write(chunk.data(), chunk.size());
  stream.write(chunk.data(), 100);  // does not fit beside the 200: they go, the 100 are buffered
  EXPECT_EQ(target.size(), 200u);
  // Without finish() the 100 buffered bytes would not be in the target yet.
  stream.finish();
  EXPECT_EQ(target.size(), 300u);
}

TEST(InBlobStream, CountsRemainingAndSize) {
  const blob input = {1, 2, 3};
  in_blob_ref_stream stream(input);
  std::uint8_t two[2];
  stream.read(two, 2);
  EXPECT_EQ(stream.remaining(), 1u);
  // size() stays at the whole input while remaining() shrinks; the readers' two count checks rely
  // on that difference.
  EXPECT_EQ(stream.size(), 3u);
  EXPECT_THROW(stream.read(two, 2), std::runtime_error);
  // The refused read took nothing: the one byte left can still be read.
  EXPECT_EQ(stream.remaining(), 1u);
}

// A count above 32 bits is refused rather than written truncated; checked through the narrowing
// step, so that no test needs 4 GiB.
TEST(BinaryLayout, CountsBeyondThirtyTwoBitsAreRefused) {
  // 0xFFFFFFFF is the largest count that fits. One more would narrow to 0, which no longer equals
  // the original, and gsl::narrow throws on that.
  EXPECT_EQ(detail::count_of(0xFFFFFFFFull), 0xFFFFFFFFu);
  EXPECT_THROW(detail::count_of(0x100000000ull), gsl::narrowing_error);
}

}  // namespace
}  // namespace qel::serialization
