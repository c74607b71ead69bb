/*
 * Checks the binary form of the eight settings request structures in several ways: exact bytes,
 * fixed type texts, errors on damaged input, and registration without a JSON converter. Most tests
 * go through `wire_of` and `read_wire`, which call the serializer directly and need no
 * registration. The table from `wire_cases` pairs each value with a Python expression, and one
 * Python run encodes them all in table order for comparison. The error tests turn a failed read
 * into text through `read_outcome` and compare that text. Only the last test calls
 * `RegisterRequestData` and works through holders.
 */
#include "settings/messages/settings_request_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "root/exceptions.h"
#include "root/strings.h"
#include "sandbox.h"
#include "serialization/data_types.h"
#include "serialization/holders.h"
#include "serialization/json_conversion_module.h"
#include "serialization/register_type.h"

namespace qel::settings {
namespace {

using bytes = std::vector<std::uint8_t>;

// Encodes a value with its serializer alone, without a holder or a type text, so the result is
// just the members' bytes.
template <typename T>
bytes wire_of(const T& value) {
  bytes out;
  serialization::SerializableData<T>().Serialize(value, out);
  return out;
}

// Lets the deserializer's exceptions through; `read_outcome` depends on that. Bytes left over
// after the last member raise no error, so a successful round trip does not prove that the
// encoding has the right length. The byte comparisons do.
template <typename T>
T read_wire(const bytes& in) {
  T value{};
  serialization::SerializableData<T>().Deserialize(value, in);
  return value;
}

std::string hex_of(const bytes& in) { return root::to_hex(in.data(), in.size()); }

struct wire_case {
  const char* name;
  std::string type_text;             // what travels with the bytes
  bytes actual;                      // our serializer's bytes
  std::function<bool()> round_trip;  // the bytes read back give the value
  const char* python;                // the same value built with struct and utf-16-le
  const char* expected_hex;          // written out for the worked examples, else null
};

// The lambda captures the bytes and the value by copy, because callers pass temporaries that are
// gone by the time `round_trip` runs. T must have `operator==`. Leaving out `expected_hex` skips
// only the comparison with written-out bytes; the Python comparison still applies.
template <typename T>
wire_case make_case(const char* name, const T& value, const char* python, const char* expected_hex = nullptr) {
  const bytes wire = wire_of(value);
  return {name,   serialization::type_name<T>(),
          wire,   [wire, value] { return read_wire<T>(wire) == value; },
          python, expected_hex};
}

// Integers are little-endian, and strings, lists and blobs start with a 32-bit count. The list (a,
// '') with status 0 splits into 02000000 for two strings, 01000000 6100 for "a", 00000000 for the
// empty string and 00000000 for the status. A string's count is in UTF-16 units, so the surrogate
// pair counts as two and `astral` must encode with a count of 3. A new row needs a Python
// expression for the same value, written on a single line.
std::vector<wire_case> wire_cases() {
  const std::wstring astral = L"k\U0001F600";  // one unit, then a surrogate pair
  return {
      make_case("worked: input mem://s/k", GetPropertyOrDefaultInput{L"mem://s/k"}, "s('mem://s/k')",
                "090000006d0065006d003a002f002f0073002f006b00"),
      make_case("worked: int32 5, status 0", GetPropertyOrDefaultInt32Output{5, 0}, "i32(5)+u32(0)",
                "0500000000000000"),
      make_case("worked: int64 -1, status 3", GetPropertyOrDefaultInt64Output{-1, 3}, "i64(-1)+u32(3)",
                "ffffffffffffffff03000000"),
      make_case("worked: list (a, ''), status 0", GetPropertyOrDefaultStringVectorOutput{{L"a", L""}, 0},
                "l(['a',''])+u32(0)", "020000000100000061000000000000000000"),
      make_case("edge: empty path", GetPropertyOrDefaultInput{L""}, "s('')", "00000000"),
      make_case("edge: int32 status 87", GetPropertyOrDefaultInt32Output{-7, 87}, "i32(-7)+u32(87)"),
      make_case("edge: int64 status 4317", GetPropertyOrDefaultInt64Output{INT64_MIN, 4317}, "i64(-2**63)+u32(4317)"),
      make_case("edge: empty list, status 3", GetPropertyOrDefaultStringVectorOutput{{}, 3}, "l([])+u32(3)",
                "0000000003000000"),
      make_case("string with a surrogate pair", GetPropertyOrDefaultStringOutput{astral, 0},
                "s('k\\U0001F600')+u32(0)"),
      make_case("string status 3", GetPropertyOrDefaultStringOutput{L"", 3}, "s('')+u32(3)"),
      make_case("blob", GetPropertyOrDefaultBlobOutput{{0, 255, 7}, 0}, "b([0,255,7])+u32(0)"),
      make_case("empty blob, status 4294967295", GetPropertyOrDefaultBlobOutput{{}, 0xFFFFFFFF},
                "b([])+u32(0xFFFFFFFF)"),
      make_case("enumeration input", EnumeratePropertiesInput{L"wzcfg://settings/Common"},
                "s('wzcfg://settings/Common')"),
      make_case("enumeration output", EnumeratePropertiesOutput{{L"wzcfg://a/b/c", L"x"}, 0},
                "l(['wzcfg://a/b/c','x'])+u32(0)"),
  };
}

// The script evaluates each line of the file named by its first argument and prints one line of
// hex for it. The '<' in the formats fixes little-endian order without padding. `s` halves the
// byte length to count UTF-16 units: 'k' plus the surrogate pair takes 6 bytes, giving 3. The
// doubled backslash in the table leaves the escape as plain ASCII in the file, for Python to
// decode.
const char kPythonHelpers[] =
    "import struct, sys\n"
    "def s(t):\n"
    "    u = t.encode('utf-16-le')\n"
    "    return struct.pack('<I', len(u) // 2) + u\n"
    "def l(xs): return struct.pack('<I', len(xs)) + b''.join(s(x) for x in xs)\n"
    "def b(xs): return struct.pack('<I', len(xs)) + bytes(xs)\n"
    "def i32(v): return struct.pack('<i', v)\n"
    "def u32(v): return struct.pack('<I', v)\n"
    "def i64(v): return struct.pack('<q', v)\n"
    "for line in open(sys.argv[1]):\n"
    "    print(eval(line).hex())\n";

// Every structure's bytes against an independent encoder (Python's struct and utf-16-le), the
// worked examples also against their written-out bytes, and every value read back.
TEST(SettingsRequestData, BytesAgreeWithPythonStruct) {
  const std::vector<wire_case> cases = wire_cases();
  std::string expressions;
  // One line for each case, in table order; the loop over the output relies on this to match lines
  // with cases.
  for (const wire_case& c : cases) expressions += std::string(c.python) + "\n";
  const std::string script = qel::test::write_file(qel::test::sandbox_path("encode.py"), kPythonHelpers);
  // Starts as a failure value, so a command that never sets the status cannot pass the assertion
  // below.
  int status = -1;
  const std::string output = qel::test::run_command(
      "python3 " + script + " " + qel::test::write_file(qel::test::sandbox_path("values.txt"), expressions), &status);
  ASSERT_EQ(status, 0) << output;
  std::istringstream lines(output);
  for (const wire_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    // Stops the test when the output runs out early, since every later case would have no line to
    // compare with.
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(hex_of(c.actual), line);
    if (c.expected_hex != nullptr) {
      EXPECT_EQ(hex_of(c.actual), c.expected_hex);
    }
    EXPECT_TRUE(c.round_trip());
  }
}

// The names are written out here instead of being taken from `serialization_type_text`, so
// changing that constant makes the test fail. The text travels with the bytes, and a reader using
// the old name would no longer recognise the data.
TEST(SettingsRequestData, TypeTextsAreTheFixedNames) {
  const std::pair<std::string, const char*> cases[] = {
      {serialization::type_name<GetPropertyOrDefaultInput>(), "struct qel::settings::GetPropertyOrDefaultInput"},
      {serialization::type_name<GetPropertyOrDefaultInt32Output>(),
       "struct qel::settings::GetPropertyOrDefaultInt32Output"},
      {serialization::type_name<GetPropertyOrDefaultInt64Output>(),
       "struct qel::settings::GetPropertyOrDefaultInt64Output"},
      {serialization::type_name<GetPropertyOrDefaultStringOutput>(),
       "struct qel::settings::GetPropertyOrDefaultStringOutput"},
      {serialization::type_name<GetPropertyOrDefaultStringVectorOutput>(),
       "struct qel::settings::GetPropertyOrDefaultStringVectorOutput"},
      {serialization::type_name<GetPropertyOrDefaultBlobOutput>(),
       "struct qel::settings::GetPropertyOrDefaultBlobOutput"},
      {serialization::type_name<EnumeratePropertiesInput>(), "struct qel::settings::EnumeratePropertiesInput"},
      {serialization::type_name<EnumeratePropertiesOutput>(), "struct qel::settings::EnumeratePropertiesOutput"},
  };
  for (const auto& [actual, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(actual, expected);
  }
}

// The sizes are sums of the members, 4 + 4 and 8 + 4, with no padding after the 64-bit value. The
// status is written in full even when it is 0 or has all bits set.
TEST(SettingsRequestData, IntegerRepliesHaveFixedSizesWhateverTheStatus) {
  for (std::uint32_t status : {0u, 3u, 87u, 4317u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(wire_of(GetPropertyOrDefaultInt32Output{1, status}).size(), 8u);
    EXPECT_EQ(wire_of(GetPropertyOrDefaultInt64Output{1, status}).size(), 12u);
  }
}

// The paired structures encode identically, so the bytes cannot tell one from the other; only the
// type text does.
TEST(SettingsRequestData, EnumerationOutputHasTheStringListLayout) {
  const std::vector<std::wstring> paths = {L"wzcfg://settings/Common/A", L""};
  EXPECT_EQ(wire_of(EnumeratePropertiesOutput{paths, 3}), wire_of(GetPropertyOrDefaultStringVectorOutput{paths, 3}));
  EXPECT_EQ(wire_of(EnumeratePropertiesInput{L"mem://s"}), wire_of(GetPropertyOrDefaultInput{L"mem://s"}));
}

// What a reader of one of the eight structures says about the bytes: "ok" or the error text.
template <typename T>
std::string read_outcome(const bytes& in) {
  // The "runtime_error: " prefix keeps the two kinds of exception apart in the expected texts. Any
  // other exception type leaves this function and fails the calling test.
  try {
    read_wire<T>(in);
  } catch (const exceptions::error& e) {
    return e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  }
  return "ok";
}

const std::string kMissing = "runtime_error: qel::serialization::in_blob_stream_base::get_impl: Missing data";

TEST(SettingsRequestData, CountsBeyondTheDataFailBeforeAnythingIsReserved) {
  // 18 bytes: a list count of 1000, then 14 bytes.
  bytes list_of_1000 = {0xE8, 0x03, 0, 0};
  list_of_1000.resize(18, 0x41);
  // 18 bytes: a list of one string whose count 10 passes the size check but needs 20 bytes.
  bytes string_of_10 = {1, 0, 0, 0, 10, 0, 0, 0};
  string_of_10.resize(18, 0x41);
  // Counts are first checked against the number of bytes left, not against the bytes the elements
  // need. So 1000 with 14 bytes left is refused as a size, while a string count of 10 with 10
  // bytes left passes and fails later as missing data. The four-byte int32 reply holds the value
  // but runs out at the status.
  const std::pair<std::string, std::string> cases[] = {
      {read_outcome<GetPropertyOrDefaultStringVectorOutput>(list_of_1000),
       "qel::serialization::DeserializeSeqContainer: Invalid container size: 1000"},
      {read_outcome<EnumeratePropertiesOutput>(list_of_1000),
       "qel::serialization::DeserializeSeqContainer: Invalid container size: 1000"},
      {read_outcome<GetPropertyOrDefaultStringVectorOutput>(string_of_10), kMissing},
      {read_outcome<GetPropertyOrDefaultInput>({0xFF, 0xFF, 0xFF, 0xFF}),
       "qel::serialization::Deserialize: Invalid string size: 4294967295"},
      {read_outcome<GetPropertyOrDefaultBlobOutput>({9, 0, 0, 0, 1}),
       "qel::serialization::DeserializeSeqContainer: Invalid container size: 9"},
      {read_outcome<GetPropertyOrDefaultInt32Output>({5, 0, 0, 0}), kMissing},
      {read_outcome<GetPropertyOrDefaultInt64Output>({}), kMissing},
      {read_outcome<GetPropertyOrDefaultInt32Output>({5, 0, 0, 0, 0, 0, 0, 0, 9}), "ok"},  // extra bytes ignored
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].first, cases[i].second);
  }
}

// Truncations and byte changes of valid data give a value or one of the listed errors, nothing
// else.
template <typename T>
void expect_only_listed_errors(const T& value, std::mt19937& random) {
  const auto expect_listed = [](const bytes& mutant) {
    const std::string outcome = read_outcome<T>(mutant);
    // The size errors end in the offending count, which varies with the mutation, so they are
    // matched by prefix: `rfind` with position 0 looks only at the start of the text.
    const bool listed = outcome == "ok" || outcome == kMissing ||
                        outcome.rfind("qel::serialization::Deserialize: Invalid string size: ", 0) == 0 ||
                        outcome.rfind("qel::serialization::DeserializeSeqContainer: Invalid container size: ", 0) == 0;
    EXPECT_TRUE(listed) << serialization::type_name<T>() << ": " << outcome << " for " << hex_of(mutant);
  };
  const bytes valid = wire_of(value);
  // Tries every proper prefix, from no bytes up to one byte short of the full encoding.
  for (std::size_t cut = 0; cut < valid.size(); ++cut) expect_listed(bytes(valid.begin(), valid.begin() + cut));
  // The check for empty data guards the modulo below against a zero divisor.
  for (int i = 0; i < 200 && !valid.empty(); ++i) {
    bytes changed = valid;
    changed[random() % changed.size()] = static_cast<std::uint8_t>(random());
    // About half of the changed copies are also cut to a random length from 0 to the full size, so
    // they never grow.
    if (random() % 2) changed.resize(random() % (changed.size() + 1));
    expect_listed(changed);
  }
}

TEST(SettingsRequestData, MutatedBytesRaiseOnlyTheListedErrors) {
  // The fixed seed gives the same mutations on every run, so a failure can be repeated. The calls
  // share one generator, so adding, removing or reordering them changes the mutations of those
  // that follow.
  std::mt19937 random(20261218);
  expect_only_listed_errors(GetPropertyOrDefaultInput{L"wzcfg://settings/Common/PropertyCommunity"}, random);
  expect_only_listed_errors(GetPropertyOrDefaultInt32Output{5, 0}, random);
  expect_only_listed_errors(GetPropertyOrDefaultInt64Output{-1, 3}, random);
  expect_only_listed_errors(GetPropertyOrDefaultStringOutput{L"value", 0}, random);
  expect_only_listed_errors(GetPropertyOrDefaultStringVectorOutput{{L"a", L"", L"bc"}, 0}, random);
  expect_only_listed_errors(GetPropertyOrDefaultBlobOutput{{1, 2, 3}, 0}, random);
  expect_only_listed_errors(EnumeratePropertiesInput{L"mem://s/k"}, random);
  expect_only_listed_errors(EnumeratePropertiesOutput{{L"mem://s/k"}, 0}, random);
}

}  // namespace
}  // namespace qel::settings

namespace qel::settings {
namespace {

// Must return void because of the ASSERT macros. A failed ASSERT leaves only this helper, so the
// caller still goes on to the remaining types.
template <typename T>
void expect_binary_only_data() {
  const std::string text = serialization::type_name<T>();
  SCOPED_TRACE(text);
  RegisterRequestData<T>();
  RegisterRequestData<T>();  // a second first use changes nothing
  serialization::holder_ptr holder;
  // `make_data` fills the holder and returns a pointer to the value inside it. The checks below
  // then look at the same data through the holder, by type name and by cast.
  T* value = serialization::make_data<T>(holder);
  ASSERT_NE(value, nullptr);
  ASSERT_NE(holder->GetData(), nullptr);
  EXPECT_EQ(holder->GetData()->GetTypeName(), text);
  EXPECT_NE(serialization::data_cast<T>(holder), nullptr);
  // No JSON form either way.
  EXPECT_TRUE(serialization::GetJsonConversionModule()->DataToJson(holder).isNull());
  // The wrapper carries the type's own text and an empty object, so the null result is for a type
  // that has just been registered in binary form, not for an unknown name.
  EXPECT_EQ(serialization::GetJsonConversionModule()->DataFromJson(
                serialization::WrapJsonData(text, Json::Value(Json::objectValue)), true),
            nullptr);
}

TEST(SettingsRequestData, RegisteredForBinaryDataOnly) {
  expect_binary_only_data<GetPropertyOrDefaultInput>();
  expect_binary_only_data<GetPropertyOrDefaultInt32Output>();
  expect_binary_only_data<GetPropertyOrDefaultInt64Output>();
  expect_binary_only_data<GetPropertyOrDefaultStringOutput>();
  expect_binary_only_data<GetPropertyOrDefaultStringVectorOutput>();
  expect_binary_only_data<GetPropertyOrDefaultBlobOutput>();
  expect_binary_only_data<EnumeratePropertiesInput>();
  expect_binary_only_data<EnumeratePropertiesOutput>();
}

}  // namespace
}  // namespace qel::settings
