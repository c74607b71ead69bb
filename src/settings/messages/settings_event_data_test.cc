/*
 * Checks the settings event payloads at each stage of their travel: type text, bytes, JSON, the
 * readers' errors, what a handler accepts and the registration behind it all. Small helpers turn a
 * value into a holder, a holder into bytes and bytes into a holder again, so a case can be
 * compared at each step. A Python script built on struct and json acts as a second implementation
 * of both forms. Payload data can be made only once its type is registered, and a registration
 * lasts for the rest of the run; the tests that count registrations therefore work in a fresh
 * child process.
 */
#include "settings/messages/settings_event_data.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "event_routing/client.h"
#include "expect_error.h"
#include "root/exceptions.h"
#include "root/strings.h"
#include "sandbox.h"
#include "serialization/bin_serialization_module.h"
#include "serialization/holders.h"
#include "serialization/json_conversion_module.h"
#include "serialization/json_converters.h"
#include "serialization/testing/json_texts.h"

// The helpers have a namespace of their own: test files are compiled several to a unit.
namespace qel::settings::event_data_test {
namespace {

namespace ser = qel::serialization;
using bytes = std::vector<std::uint8_t>;
using ser::testing::fast_text;
using ser::testing::parse_text;

// Registers all nine payload types. Tests that start from a type text or from raw JSON need this
// first, as they make no typed holder that would register the type on the way. A repeated call
// files nothing new, so the tests can run in any order.
void register_all() {
  RegisterSettingsEventData<PropertyChangedNullData>();
  RegisterSettingsEventData<PropertyChangedBoolData>();
  RegisterSettingsEventData<PropertyChangedInt32Data>();
  RegisterSettingsEventData<PropertyChangedInt64Data>();
  RegisterSettingsEventData<PropertyChangedStringData>();
  RegisterSettingsEventData<PropertyChangedStringVectorData>();
  RegisterSettingsEventData<PropertyChangedBlobData>();
  RegisterSettingsEventData<ServerReadyData>();
  RegisterSettingsEventData<AnnouncedPathsData>();
}

// Registering T first lets this be the first use of T in the process. A null from make_data
// records a failure without ending the test, and the check before the assignment keeps that
// failure from becoming a null dereference; the caller then gets the holder as make_data left it.
template <typename T>
ser::holder_ptr holder_of(const T& value) {
  RegisterSettingsEventData<T>();
  ser::holder_ptr holder;
  T* made = ser::make_data<T>(holder);
  EXPECT_NE(made, nullptr);
  if (made != nullptr) *made = value;
  return holder;
}

// Copies the bytes out, so the result does not depend on the holder's lifetime. The empty tuple
// has size 0 and gives an empty vector. Data with neither a value nor bytes makes
// GetSerializedData throw, and the error passes through to the caller.
bytes bytes_of(const ser::const_holder_ptr& holder) {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  holder->GetData()->GetSerializedData(data, size);
  return bytes(data, data + size);
}

// Data made from its type text and bytes, as the receiving process makes it.
ser::holder_ptr holder_from_bytes(const std::string& type_text, const bytes& in) {
  // An unregistered type text gives null here, which is returned as it is. Malformed bytes are not
  // noticed at this point: they are only handed over, and the reading error comes when data_cast
  // asks for the value.
  ser::holder_ptr holder = ser::GetBinSerializationModule()->CreateData(type_text);
  if (holder) holder->GetData()->SetSerializedData(in.data(), in.size());
  return holder;
}

// Makes data whose value is the JSON itself and not a tuple, so that a handler has to convert it.
// Nothing is registered here: make_data must already know Json::Value.
ser::holder_ptr json_holder(const Json::Value& json) {
  ser::holder_ptr holder;
  *ser::make_data<Json::Value>(holder) = json;
  return holder;
}

std::string hex_of(const bytes& in) { return root::to_hex(in.data(), in.size()); }

// Reads two digits at a time, so "0102" gives the bytes 1 and 2. The bound i + 1 < size leaves out
// a lone last digit, and an empty text gives no bytes.
bytes from_hex(const std::string& hex) {
  bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Lets the cases list bytes as plain numbers, since an int does not convert to std::byte without a
// cast. Values belong in 0 to 255; the cast keeps the low eight bits, so 256 would become 0.
std::vector<std::byte> blob(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int value : values) out.push_back(static_cast<std::byte>(value));
  return out;
}

// Removes at most one line feed, the one fast_text puts at the end of its JSON. Text without it
// comes back unchanged.
std::string without_line_feed(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// ---- Type texts ----

struct text_row {
  std::string generated;    // what the serialization framework writes for the tuple
  std::string constant;     // the payload's constant
  std::string holder_name;  // what its data says it is
  const char* fixed;        // the text as another process sends it
};

// Gathers the name of T from three sources beside the expected one. The expected text is spelled
// out again at each call and not taken from the header's constant, so that an edit of the constant
// is caught and not simply followed.
template <typename T>
text_row row_of(const char* fixed) {
  return {ser::type_name<T>(), settings_event_data<T>::type_text, holder_of(T{})->GetData()->GetTypeName(), fixed};
}

// The receiving process finds the type by this text alone, so even a changed blank inside it would
// keep the data from being created there.
TEST(SettingsEventData, TypeTextsAreTheFixedNames) {
  const text_row rows[] = {
      row_of<PropertyChangedNullData>(
          "class std::tuple<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
          "std::allocator<wchar_t> > >"),
      row_of<PropertyChangedBoolData>(
          "class std::tuple<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
          "std::allocator<wchar_t> >,bool>"),
      row_of<PropertyChangedInt32Data>(
          "class std::tuple<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
          "std::allocator<wchar_t> >,int>"),
      row_of<PropertyChangedInt64Data>(
          "class std::tuple<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
          "std::allocator<wchar_t> >,__int64>"),
      row_of<PropertyChangedStringData>(
          "class std::tuple<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
          "std::allocator<wchar_t> >,class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
          "std::allocator<wchar_t> > >"),
      row_of<PropertyChangedStringVectorData>(
          "class std::tuple<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
          "std::allocator<wchar_t> >,class std::vector<class std::basic_string<wchar_t,struct "
          "std::char_traits<wchar_t>,class std::allocator<wchar_t> >,class std::allocator<class "
          "std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> > > > >"),
      row_of<PropertyChangedBlobData>(
          "class std::tuple<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
          "std::allocator<wchar_t> >,class std::vector<enum std::byte,class std::allocator<enum std::byte> > >"),
      row_of<ServerReadyData>("class std::tuple<>"),
      row_of<AnnouncedPathsData>(
          "class std::tuple<class std::vector<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
          "std::allocator<wchar_t> >,class std::allocator<class std::basic_string<wchar_t,struct "
          "std::char_traits<wchar_t>,class std::allocator<wchar_t> > > > >"),
  };
  for (const text_row& row : rows) {
    SCOPED_TRACE(row.fixed);
    // Each source is held against the written text, not against the other two, so the failing line
    // tells which of them has moved.
    EXPECT_EQ(row.constant, row.fixed);
    EXPECT_EQ(row.generated, row.fixed);
    EXPECT_EQ(row.holder_name, row.fixed);
  }
}

// ---- Binary and JSON forms against Python ----

struct form_case {
  const char* name;
  std::string type_text;
  ser::holder_ptr holder;                                  // made by make_data and filled
  std::function<bool(const ser::const_holder_ptr&)> same;  // the holder's value is the case's value
  const char* python;                                      // the value built with struct and json
  const char* expected_hex;                                // written out by hand, else null
  const char* expected_json;                               // written out by hand, else null
};

// The Python expression is required and the two written-out results are optional: Python checks
// each case, while the written ones add a check that does not rest on the script.
template <typename T>
form_case make_case(const char* name, const T& value, const char* python, const char* expected_hex = nullptr,
                    const char* expected_json = nullptr) {
  // The value is captured by copy because the closure outlives the argument: the temporaries in
  // form_cases are gone by the time the test calls it. The closure also hides T, which lets cases
  // of different payloads share one vector.
  auto same = [value](const ser::const_holder_ptr& holder) {
    const T* read = ser::data_cast<T>(holder);
    return read != nullptr && *read == value;
  };
  // holder_of registers T as a side effect. The test relies on that later, when it makes data from
  // the type text alone.
  return {name, settings_event_data<T>::type_text, holder_of(value), same, python, expected_hex, expected_json};
}

std::vector<form_case> form_cases() {
  using std::numeric_limits;
  // The cases sit at the edges of the layout. U+1F600 takes two UTF-16 units, so a path with it
  // counts 11 units for 10 characters. The value 2**32 needs the upper half of an int64. Empty
  // texts and lists leave only their zero counts: two empty strings are eight zero bytes, and the
  // path "p" with an empty list is ten bytes, four for a count, two for the letter and four for
  // the second count.
  return {
      make_case("worked: bool mem://s/k true", PropertyChangedBoolData{L"mem://s/k", true},
                "t(s('mem://s/k'),bo(True))", "090000006d0065006d003a002f002f0073002f006b0001", "[\"mem://s/k\",true]"),
      make_case("worked: int32 mem://s/k 7", PropertyChangedInt32Data{L"mem://s/k", 7}, "t(s('mem://s/k'),i32(7))",
                "090000006d0065006d003a002f002f0073002f006b0007000000", "[\"mem://s/k\",7]"),
      make_case("null", PropertyChangedNullData{L"wzcfg://settings/Common/PropertyCommunity"},
                "t(s('wzcfg://settings/Common/PropertyCommunity'))"),
      make_case("bool false, path beyond ASCII", PropertyChangedBoolData{L"mem://s/\u00e9\U0001F600", false},
                "t(s('mem://s/\\u00e9\\U0001F600'),bo(False))"),
      make_case("int32 minimum", PropertyChangedInt32Data{L"mem://s/k", numeric_limits<std::int32_t>::min()},
                "t(s('mem://s/k'),i32(-2**31))"),
      make_case("int64 beyond 32 bits", PropertyChangedInt64Data{L"mem://s/k", 4294967296},
                "t(s('mem://s/k'),i64(2**32))"),
      make_case("int64 minimum", PropertyChangedInt64Data{L"mem://s/k", numeric_limits<std::int64_t>::min()},
                "t(s('mem://s/k'),i64(-2**63))"),
      make_case("string", PropertyChangedStringData{L"mem://s/k", L"v\u00e9"}, "t(s('mem://s/k'),s('v\\u00e9'))"),
      make_case("empty path, empty string", PropertyChangedStringData{L"", L""}, "t(s(''),s(''))", "0000000000000000",
                "[\"\",\"\"]"),
      make_case("string vector", PropertyChangedStringVectorData{L"mem://s/k", {L"a", L"", L"\U0001F600"}},
                "t(s('mem://s/k'),l(['a','','\\U0001F600']))"),
      make_case("empty string vector", PropertyChangedStringVectorData{L"p", {}}, "t(s('p'),l([]))",
                "01000000700000000000", "[\"p\",[]]"),
      make_case("blob", PropertyChangedBlobData{L"mem://s/k", blob({0, 255, 7})}, "t(s('mem://s/k'),b([0,255,7]))"),
      make_case("empty blob", PropertyChangedBlobData{L"p", {}}, "t(s('p'),b([]))"),
      make_case("server ready", ServerReadyData{}, "t()", "", "[]"),
      make_case("announced paths", AnnouncedPathsData{{L"wzcfg://settings/Common/A", L"mem://s/k"}},
                "t(l(['wzcfg://settings/Common/A','mem://s/k']))"),
      make_case("no announced paths", AnnouncedPathsData{}, "t(l([]))", "00000000", "[[]]"),
  };
}

// Each line: a Python expression giving (bytes, JSON value), then our envelope. Prints the bytes
// in hex, whether our envelope holds the same JSON, Python's JSON text and the envelope's type.
const char kPythonForms[] =
    "import json, struct, sys\n"
    "SIGNATURE = '9A72A4B6-3419-4C56-81AD-866403B280F6'\n"
    "def s(t):\n"
    "    u = t.encode('utf-16-le')\n"
    "    return (struct.pack('<I', len(u) // 2) + u, t)\n"
    "def bo(v): return (struct.pack('<?', v), v)\n"
    "def i32(v): return (struct.pack('<i', v), v)\n"
    "def i64(v): return (struct.pack('<q', v), v)\n"
    "def l(xs): return (struct.pack('<I', len(xs)) + b''.join(s(x)[0] for x in xs), list(xs))\n"
    "def b(xs): return (struct.pack('<I', len(xs)) + bytes(xs), list(xs))\n"
    "def t(*es): return (b''.join(e[0] for e in es), [e[1] for e in es])\n"
    "def canon(v): return json.dumps(v, sort_keys=True)\n"
    "for line in open(sys.argv[1], encoding='utf-8'):\n"
    "    expression, envelope = line.rstrip('\\n').split('\\t')\n"
    "    data, value = eval(expression)\n"
    "    ours = json.loads(envelope)\n"
    "    same = ours.get('signature') == SIGNATURE and canon(ours.get('data')) == canon(value)\n"
    "    verdict = 'same' if same else 'differs: ' + canon(ours.get('data'))\n"
    "    print('\\t'.join([data.hex(), verdict, json.dumps(value), str(ours.get('type'))]))\n";

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) fields.push_back(field);
  // getline yields nothing after a closing tab, so the empty last field is added by hand: "a" and
  // a tab give two fields. An empty first field needs no such help, which matters for the empty
  // tuple, whose hex text is empty.
  if (!line.empty() && line.back() == '\t') fields.emplace_back();
  return fields;
}

// Our bytes and our JSON envelope against Python's struct and json modules, the worked examples
// also against bytes and JSON written out; Python's bytes and JSON read back give each value.
TEST(SettingsEventData, BinaryAndJsonFormsAgreeWithPython) {
  const std::vector<form_case> cases = form_cases();
  const std::shared_ptr<ser::IJsonConversionModule> json = ser::GetJsonConversionModule();
  std::string lines;
  for (const form_case& c : cases) {
    // The script reads one case per line and unpacks exactly two fields, so the envelope must lose
    // its line feed and neither part may contain a raw tab.
    lines += std::string(c.python) + "\t" + without_line_feed(fast_text(json->DataToJson(c.holder))) + "\n";
  }
  // Script and cases go through files, since the quotes and backslashes in the expressions would
  // otherwise have to be escaped for the shell.
  const std::string script = qel::test::write_file(qel::test::sandbox_path("forms.py"), kPythonForms);
  // Starting at -1 keeps a status that was never set from passing as success. The check after the
  // run stops the test and shows the script's output, as no result line could be trusted after a
  // failure.
  int status = -1;
  const std::string output = qel::test::run_command(
      "python3 " + script + " " + qel::test::write_file(qel::test::sandbox_path("cases.txt"), lines), &status);
  ASSERT_EQ(status, 0) << output;
  std::istringstream results(output);
  for (const form_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    // Results are matched to cases by position alone. A missing line, or one without its four
    // fields, ends the test because the rest could not be assigned or indexed.
    ASSERT_TRUE(std::getline(results, line));
    const std::vector<std::string> fields = split_tabs(line);
    ASSERT_EQ(fields.size(), 4u) << line;
    const std::string& python_hex = fields[0];
    EXPECT_EQ(hex_of(bytes_of(c.holder)), python_hex);
    // The script compares parsed values, so spacing and escapes in our JSON do not count. On a
    // difference this field carries our data, which then shows in the failure.
    EXPECT_EQ(fields[1], "same");
    EXPECT_EQ(fields[3], c.type_text);
    // The test is for null and not for an empty text, because "" is a real expectation: the empty
    // tuple has no bytes. Comparing with Python's hex also checks the script itself against bytes
    // written by hand.
    if (c.expected_hex != nullptr) {
      EXPECT_EQ(python_hex, c.expected_hex);
    }
    if (c.expected_json != nullptr) {
      EXPECT_EQ(fast_text(json->DataToJson(c.holder)["data"]), std::string(c.expected_json) + "\n");
    }
    EXPECT_TRUE(c.same(holder_from_bytes(c.type_text, from_hex(python_hex))));
    EXPECT_TRUE(c.same(json->DataFromJson(ser::WrapJsonData(c.type_text, parse_text(fields[2])), true)));
  }
}

// The path alone is not a tuple and needs no registration from the settings messages. Its nine
// units are eighteen bytes; a payload tuple with the same path would begin with the count
// 09000000.
TEST(SettingsEventData, ThePlainChangeIsTheBuiltInWideString) {
  const ser::holder_ptr holder = ser::MakeWStringData(L"mem://s/k");
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->GetData()->GetTypeName(), "wstring");
  // UTF-16LE units, no count.
  EXPECT_EQ(hex_of(bytes_of(holder)), "6d0065006d003a002f002f0073002f006b00");
}

// ---- Readers' errors ----

struct json_error_case {
  const char* type_text;
  const char* data;
  const char* message;
  // For a wrong array size, the number of elements found, such as 1 for a path without its value;
  // for the other failures -1.
  std::int32_t code;
};

// A JSON form that breaks the reading rules fails the JSON module's read of its envelope.
TEST(SettingsEventData, JsonReadersFailWithTheirOwnErrors) {
  register_all();
  // The messages are compared letter for letter, so these constants must match the readers' texts
  // as they stand. A list or blob element that is not an array is reported by the sequence reader,
  // a whole payload that is not an array by the tuple reader, hence two texts for a missing array.
  const char* const array = "qel::serialization::FromJson: Array value expected.";
  const char* const size = "qel::serialization::FromJson: Array size is not he same as tuple size.";
  const char* const string = "qel::serialization::FromJson: String value expected.";
  const char* const boolean = "qel::serialization::FromJson: Boolean value expected.";
  const char* const numeric = "qel::serialization::FromJson: Numeric value expected.";
  const char* const overflow = "qel::serialization::FromJson: Numeric value overflow.";
  const char* const sequence = "qel::serialization::SeqContainerFromJson: Array value expected.";
  // An object with the keys "0" and "1" does not pass for an array, nor 1 for true, nor true for a
  // number. The limits are tried from outside: -2147483649 is one below the int32 minimum and 256
  // one above the largest byte, while 4294967296 would turn into 0 if it were cut to 32 bits. A
  // null is refused where a string is expected.
  const json_error_case cases[] = {
      {kPropertyChangedBoolTypeText, R"({"0":"p","1":true})", array, -1},
      {kPropertyChangedBoolTypeText, R"("mem://s/k")", array, -1},
      {kPropertyChangedBoolTypeText, R"(["mem://s/k"])", size, 1},
      {kPropertyChangedNullTypeText, R"(["a","b"])", size, 2},
      {kServerReadyTypeText, R"([1])", size, 1},
      {kServerReadyTypeText, R"({})", array, -1},
      {kPropertyChangedBoolTypeText, R"([5,true])", string, -1},
      {kPropertyChangedBoolTypeText, R"(["p",1])", boolean, -1},
      {kPropertyChangedInt32TypeText, R"(["p","7"])", numeric, -1},
      {kPropertyChangedInt32TypeText, R"(["p",4294967296])", overflow, -1},
      {kPropertyChangedInt32TypeText, R"(["p",-2147483649])", overflow, -1},
      {kPropertyChangedInt64TypeText, R"(["p",true])", numeric, -1},
      {kPropertyChangedStringTypeText, R"(["p",null])", string, -1},
      {kPropertyChangedStringVectorTypeText, R"(["p","x"])", sequence, -1},
      {kPropertyChangedStringVectorTypeText, R"(["p",[1]])", string, -1},
      {kPropertyChangedBlobTypeText, R"(["p",{}])", sequence, -1},
      {kPropertyChangedBlobTypeText, R"(["p",["1"]])", numeric, -1},
      {kPropertyChangedBlobTypeText, R"(["p",[255,256]])", overflow, -1},
      {kAnnouncedPathsTypeText, R"(["x"])", sequence, -1},
      {kAnnouncedPathsTypeText, R"([[null]])", string, -1},
      {kAnnouncedPathsTypeText, R"([])", size, 0},
  };
  const std::shared_ptr<ser::IJsonConversionModule> json = ser::GetJsonConversionModule();
  for (const json_error_case& c : cases) {
    SCOPED_TRACE(std::string(c.type_text) + " " + c.data);
    const exceptions::error e =
        test::error_of([&] { json->DataFromJson(ser::WrapJsonData(c.type_text, parse_text(c.data)), true); });
    EXPECT_STREQ(e.what(), c.message);
    EXPECT_EQ(e.code(), c.code);
  }
}

// What reading bytes into T gives: the value's JSON form or the error's text.
template <typename T>
std::string binary_outcome(const std::string& hex) {
  register_all();
  const ser::holder_ptr holder = holder_from_bytes(settings_event_data<T>::type_text, from_hex(hex));
  // The two handlers keep the kinds of failure apart. Reading past the end throws a plain
  // runtime_error, marked with a prefix, while a count refused before its elements are read throws
  // the project's own error, given without one. The expected texts thus fix the exception's kind
  // as well as its message.
  try {
    const T* value = ser::data_cast<T>(holder);
    // A value that was read is turned into JSON text, so success and failure can be compared as
    // strings in one table.
    return value != nullptr ? without_line_feed(fast_text(ser::ToJson(*value))) : "no value";
  } catch (const exceptions::error& e) {
    return e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  }
}

TEST(SettingsEventData, BinaryReadersFailWithTheLayoutErrors) {
  const std::string missing = "runtime_error: qel::serialization::in_blob_stream_base::get_impl: Missing data";
  // The two blob counts 10 and 9 show the limit. In 000000000a00000001 the empty path takes four
  // bytes, the blob's count four more, and one byte follows: nine in all. A count of 10 is above
  // nine and is refused as a size; a count of 9 passes that check and then fails for missing data,
  // as only one byte is left.
  const std::pair<std::string, std::string> cases[] = {
      {binary_outcome<PropertyChangedNullData>(""), missing},
      {binary_outcome<PropertyChangedNullData>("ffffffff"),
       "qel::serialization::Deserialize: Invalid string size: 4294967295"},
      {binary_outcome<PropertyChangedBoolData>("010000006100"), missing},
      {binary_outcome<PropertyChangedBoolData>("01000000610002"), R"(["a",true])"},  // any byte but 0 is true
      {binary_outcome<PropertyChangedInt32Data>("00000000070000"), missing},
      {binary_outcome<PropertyChangedInt64Data>("000000000700000000000000"), R"(["",7])"},
      // A count within the data whose units run past its end.
      {binary_outcome<PropertyChangedStringData>("00000000050000006100"), missing},
      {binary_outcome<PropertyChangedStringVectorData>("00000000e803000041414141414141414141"),
       "qel::serialization::DeserializeSeqContainer: Invalid container size: 1000"},
      // The count is checked against the whole data, the bytes already read included.
      {binary_outcome<PropertyChangedBlobData>("000000000a00000001"),
       "qel::serialization::DeserializeSeqContainer: Invalid container size: 10"},
      {binary_outcome<PropertyChangedBlobData>("000000000900000001"), missing},
      {binary_outcome<PropertyChangedBlobData>("00000000020000000102"), R"(["",[1,2]])"},
      {binary_outcome<ServerReadyData>(""), "[]"},
      {binary_outcome<ServerReadyData>("0102"), "[]"},  // bytes after the last element are ignored
      {binary_outcome<AnnouncedPathsData>("02000000010000006100"), missing},
      {binary_outcome<AnnouncedPathsData>("010000000100000061007f"), R"([["a"]])"},
  };
  // The outcomes were all computed while the table was built, so the row's index is what
  // identifies a failing case.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].first, cases[i].second);
  }
}

TEST(SettingsEventData, DataWithoutValueOrBytesNamesItsType) {
  register_all();
  // CreateData alone gives data that has a type but neither a value nor bytes. Asking for either
  // one throws, and the message names both the type and the method that was asked.
  const ser::holder_ptr holder = ser::GetBinSerializationModule()->CreateData(kPropertyChangedBoolTypeText);
  ASSERT_NE(holder, nullptr);
  // The blank before the closing bracket is part of the message. The error and the joined text are
  // both temporaries, so their character pointers hold for this one comparison and must not be
  // kept beyond it.
  EXPECT_STREQ(
      test::error_of([&] { ser::data_cast<PropertyChangedBoolData>(holder); }).what(),
      (std::string("qel::serialization::ConcreteData<") + kPropertyChangedBoolTypeText + " >::Value: Invalid data.")
          .c_str());
  EXPECT_STREQ(test::error_of([&] { bytes_of(holder); }).what(),
               (std::string("qel::serialization::ConcreteData<") + kPropertyChangedBoolTypeText +
                " >::GetSerializedData: Invalid data.")
                   .c_str());
}

TEST(SettingsEventData, MissingPayloadsConvertToJsonNull) {
  register_all();
  // Calls the converters directly, below the JSON module, so no envelope and no lookup by type
  // text takes part in the result.
  const auto to_json = ser::impl::DataToJsonLambda<PropertyChangedBoolData>();
  EXPECT_TRUE(to_json(nullptr).isNull());
  EXPECT_TRUE(to_json(holder_of(PropertyChangedInt32Data{L"p", 1})).isNull());  // data of another type
  EXPECT_EQ(fast_text(to_json(holder_of(PropertyChangedBoolData{L"p", true}))), "[\"p\",true]\n");
  // JSON null reads as no payload.
  EXPECT_EQ(ser::impl::DataFromJsonLambda<PropertyChangedBoolData>()(Json::Value()), nullptr);
  const std::shared_ptr<ser::IJsonConversionModule> json = ser::GetJsonConversionModule();
  // A null in the envelope is taken as absence before the tuple reader sees it. Otherwise these
  // types would fail with the error for a missing array, as other values that are not arrays do.
  for (const char* type_text :
       {kPropertyChangedNullTypeText, kPropertyChangedBlobTypeText, kServerReadyTypeText, kAnnouncedPathsTypeText}) {
    SCOPED_TRACE(type_text);
    EXPECT_EQ(json->DataFromJson(ser::WrapJsonData(type_text, Json::Value()), true), nullptr);
  }
}

// ---- What a handler accepts ----

// How often a handler of T was called for the payload, and with what.
template <typename T>
struct handled {
  // Zero means that the payload was ignored.
  int calls = 0;
  // The elements of the last call; it keeps its default when there was no call, so it means
  // something only together with the count.
  T value{};
};

// Passes one payload through a handler for T and reports what arrived. The recording lambda refers
// to a local variable, so the handler has to make its call before it returns.
template <typename T>
handled<T> handle(const ser::const_holder_ptr& payload) {
  register_all();
  handled<T> seen;
  // The handler passes the tuple's elements as separate arguments. The parameter pack takes any
  // number of them, none for ServerReadyData, and they are put together into a T again.
  const event_routing::event_async_handler handler = event_routing::CustomEventHandler<T>([&](const auto&... elements) {
    ++seen.calls;
    seen.value = T(elements...);
  });
  handler("app.settings.test", payload, {});
  return seen;
}

// The type text and the data are independent here and need not fit each other, which the mismatch
// cases use.
ser::holder_ptr envelope(const char* type_text, const char* data) {
  return json_holder(ser::WrapJsonData(type_text, parse_text(data)));
}

// JSON payloads are read when they are bare or in an envelope of their own type; anything else
// is ignored without a call.
TEST(SettingsEventData, HandlersTakeOnlyTheirOwnPayload) {
  // One handler, for the bool change, is offered each of the payloads below, so the counts differ
  // by payload alone.
  const auto bool_in = [](const ser::const_holder_ptr& payload) { return handle<PropertyChangedBoolData>(payload); };
  const handled<PropertyChangedBoolData> enveloped =
      bool_in(envelope(kPropertyChangedBoolTypeText, R"(["mem://s/k",true])"));
  EXPECT_EQ(enveloped.calls, 1);
  EXPECT_EQ(enveloped.value, PropertyChangedBoolData(L"mem://s/k", true));
  EXPECT_EQ(bool_in(json_holder(parse_text(R"(["mem://s/k",true])"))).calls, 1);
  EXPECT_EQ(bool_in(holder_of(PropertyChangedBoolData{L"mem://s/k", true})).calls, 1);
  // An envelope need not carry the signature.
  Json::Value unsigned_envelope(Json::objectValue);
  unsigned_envelope["type"] = kPropertyChangedBoolTypeText;
  unsigned_envelope["data"] = parse_text(R"(["mem://s/k",true])");
  EXPECT_EQ(bool_in(json_holder(unsigned_envelope)).calls, 1);
  // Only the type text changes here. An envelope without a signature is still held to its type,
  // and its data is not tried as a bare payload.
  unsigned_envelope["type"] = kPropertyChangedNullTypeText;
  EXPECT_EQ(bool_in(json_holder(unsigned_envelope)).calls, 0);
  // The same data under another type's name, data of another type, no data.
  EXPECT_EQ(bool_in(envelope(kPropertyChangedInt32TypeText, R"(["mem://s/k",true])")).calls, 0);
  EXPECT_EQ(bool_in(envelope("class std::tuple<>", R"(["mem://s/k",true])")).calls, 0);
  EXPECT_EQ(bool_in(holder_of(PropertyChangedInt32Data{L"mem://s/k", 1})).calls, 0);
  // The plain change's payload is a wide string, not a tuple, so a handler that expects a value
  // does not take it.
  EXPECT_EQ(bool_in(ser::MakeWStringData(L"mem://s/k")).calls, 0);
  EXPECT_EQ(bool_in(nullptr).calls, 0);
  // The path alone: the array's size is the error's code, and the event is ignored.
  PropertyChangedBoolData value;
  const exceptions::error short_form = test::error_of([&] { ser::FromJson(parse_text(R"(["mem://s/k"])"), value); });
  EXPECT_STREQ(short_form.what(), "qel::serialization::FromJson: Array size is not he same as tuple size.");
  EXPECT_EQ(short_form.code(), 1);
  EXPECT_EQ(bool_in(envelope(kPropertyChangedBoolTypeText, R"(["mem://s/k"])")).calls, 0);
  // The handler's own reading matches the payload's text.
  EXPECT_TRUE(ser::DataFromJson(envelope(kPropertyChangedBoolTypeText, R"(["p",false])"),
                                settings_event_data<PropertyChangedBoolData>::type_text, value));
}

TEST(SettingsEventData, NumbersAreCheckedAgainstTheirElement) {
  // The same JSON goes to two handlers. 2**32 fits an int64 and arrives whole; for an int32 the
  // event is dropped, not delivered with the value cut to 0.
  const char* const beyond = R"(["mem://s/k",4294967296])";
  EXPECT_EQ(handle<PropertyChangedInt32Data>(envelope(kPropertyChangedInt32TypeText, beyond)).calls, 0);
  const handled<PropertyChangedInt64Data> wide =
      handle<PropertyChangedInt64Data>(envelope(kPropertyChangedInt64TypeText, beyond));
  EXPECT_EQ(wide.calls, 1);
  EXPECT_EQ(std::get<1>(wide.value), 4294967296);

  // One element out of range drops the whole event: [1,256] does not arrive as a blob of one byte.
  // The limits 0 and 255 themselves are accepted.
  EXPECT_EQ(handle<PropertyChangedBlobData>(envelope(kPropertyChangedBlobTypeText, R"(["p",[1,256]])")).calls, 0);
  const handled<PropertyChangedBlobData> bytes_255 =
      handle<PropertyChangedBlobData>(envelope(kPropertyChangedBlobTypeText, R"(["p",[0,255]])"));
  EXPECT_EQ(bytes_255.calls, 1);
  EXPECT_EQ(std::get<1>(bytes_255.value), blob({0, 255}));
  // A null in the blob's place stands for no bytes, so the handler is still called, with the path
  // "p" and an empty blob.
  const handled<PropertyChangedBlobData> null_blob =
      handle<PropertyChangedBlobData>(envelope(kPropertyChangedBlobTypeText, R"(["p",null])"));
  EXPECT_EQ(null_blob.calls, 1);
  EXPECT_EQ(null_blob.value, PropertyChangedBlobData(L"p", {}));
  // The list inside may be null, but the outer array has to be there: it is the tuple with its one
  // element.
  const handled<AnnouncedPathsData> no_paths = handle<AnnouncedPathsData>(json_holder(parse_text("[null]")));
  EXPECT_EQ(no_paths.calls, 1);
  EXPECT_TRUE(std::get<0>(no_paths.value).empty());
}

TEST(SettingsEventData, OnlyTheEmptyArrayIsTheServerReadyForm) {
  // Several of these look empty but are not the form of an empty tuple. [null] and [[]] hold one
  // element where none is expected, and {}, "" and 0 are not arrays. Each is tried bare and in an
  // envelope, with the same result required.
  const std::pair<const char*, int> cases[] = {
      {"[]", 1}, {"[1]", 0}, {"[null]", 0}, {"[[]]", 0}, {"{}", 0}, {"null", 0}, {"\"\"", 0}, {"0", 0},
  };
  for (const auto& [data, calls] : cases) {
    SCOPED_TRACE(data);
    EXPECT_EQ(handle<ServerReadyData>(json_holder(parse_text(data))).calls, calls);
    EXPECT_EQ(handle<ServerReadyData>(envelope(kServerReadyTypeText, data)).calls, calls);
  }
  EXPECT_EQ(handle<ServerReadyData>(holder_of(ServerReadyData{})).calls, 1);
}

// ---- Registration ----

// In a fresh process: T is not known before, its first registration files a binary creator and
// the JSON converters into the run-long list, and a second one files nothing.
template <typename T>
bool registers_once() {
  const char* const text = settings_event_data<T>::type_text;
  // If data can already be made, the type was registered earlier in this process and the counts
  // below would prove nothing, so the check fails at once.
  if (ser::GetBinSerializationModule()->CreateData(text) != nullptr) return false;
  const std::size_t before = ser::ModuleTypeRegistrations().size();
  RegisterSettingsEventData<T>();
  const std::size_t after = ser::ModuleTypeRegistrations().size();
  RegisterSettingsEventData<T>();
  // One type adds two entries. Starting from 4, the first call must lead to 6 and the second must
  // leave it at 6.
  if (after != before + 2 || ser::ModuleTypeRegistrations().size() != after) {
    // The child reports its result through its exit code, so the counts go to stderr, which the
    // test framework shows when the death test fails.
    std::fprintf(stderr, "%s: %zu then %zu registrations after %zu\n", text, after,
                 ser::ModuleTypeRegistrations().size(), before);
    return false;
  }
  // The counts do not show that the new entries work, so a default value is made, converted to
  // JSON and read back through them.
  ser::holder_ptr holder;
  if (ser::make_data<T>(holder) == nullptr || holder->GetData()->GetTypeName() != text) return false;
  const Json::Value json = ser::GetJsonConversionModule()->DataToJson(holder);
  return json["type"].asString() == text && ser::GetJsonConversionModule()->DataFromJson(json, true) != nullptr;
}

TEST(SettingsEventDataDeathTest, ASecondRegistrationRegistersNothing) {
  // The threadsafe style starts the test program anew for the child and runs only this test up to
  // the death statement. A plain fork would inherit the registrations of tests that ran before,
  // and registers_once would then fail on its first check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The chain stops at the first type that fails, and the explicit exit turns the result into 0 or
  // 1. The empty pattern accepts whatever was written to stderr.
  EXPECT_EXIT(
      {
        const bool once = registers_once<PropertyChangedNullData>() && registers_once<PropertyChangedBoolData>() &&
                          registers_once<PropertyChangedInt32Data>() && registers_once<PropertyChangedInt64Data>() &&
                          registers_once<PropertyChangedStringData>() &&
                          registers_once<PropertyChangedStringVectorData>() &&
                          registers_once<PropertyChangedBlobData>() && registers_once<ServerReadyData>() &&
                          registers_once<AnnouncedPathsData>();
        std::exit(once ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// First uses from several threads at once: each type is registered once, and no caller goes on
// before the registration it relies on is complete.
TEST(SettingsEventDataConcurrencyDeathTest, RacingFirstRegistrationsRegisterOnce) {
  // The race exists only for a first registration, so this child too must start without those made
  // by other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected total of 18 is nine types with two entries each, whatever the number of threads;
  // a type registered twice would push it higher. The threads use locals by reference, which holds
  // because they are all joined before the totals are read.
  EXPECT_EXIT(
      {
        const std::size_t before = ser::ModuleTypeRegistrations().size();
        constexpr int thread_count = 8;
        std::latch start(thread_count);
        std::atomic<int> unusable{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < thread_count; ++i) {
          threads.emplace_back([&] {
            // Each thread waits until all eight have arrived, so that their first registrations
            // overlap as closely as possible.
            start.arrive_and_wait();
            RegisterSettingsEventData<PropertyChangedBlobData>();
            ser::holder_ptr holder;
            // The data is made right after the registration call returns. A caller let through too
            // early would get null here and be counted; the counter is atomic because several
            // threads may add to it.
            if (ser::make_data<PropertyChangedBlobData>(holder) == nullptr) unusable.fetch_add(1);
            // The remaining types are raced as well, while the blob type, already registered, must
            // add nothing more.
            register_all();
          });
        }
        for (std::thread& thread : threads) thread.join();
        const std::size_t filed = ser::ModuleTypeRegistrations().size() - before;
        if (unusable.load() != 0 || filed != 18) {
          // Both numbers are printed because they point to different failures: a caller that did
          // not wait, or a wrong number of entries.
          std::fprintf(stderr, "%d callers without data, %zu registrations\n", unusable.load(), filed);
          std::exit(1);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qel::settings::event_data_test
