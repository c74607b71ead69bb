// Conversions between value kinds, the byte forms against Python's struct, UTF-16 and base64
// modules, the value texts of the stores and the comparison.
#include "settings/storage/values/value_conversions.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <sstream>

#include "root/exceptions.h"
#include "root/strings.h"
#include "root/text.h"
#include "sandbox.h"
#include "settings/storage/values/string_list.h"

namespace qel::settings_lite {
namespace {

using Conversion = std::function<void()>;

// The conversion throws qel::exceptions::error with `code` and `message`.
void ExpectConversionError(const Conversion& convert, std::int32_t code, const std::string& message) {
  try {
    convert();
    // Reached only when the conversion returns normally. Exceptions of other types are not caught
    // here and pass on to the test framework.
    ADD_FAILURE() << "no error";
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// One failing conversion. It is kept as a callable so that it throws inside ExpectConversionError
// and not while the table is being built.
struct ErrorCase {
  const char* name;
  Conversion convert;
  std::int32_t code;
  std::string message;
};

void RunErrorCases(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    // Names the row in any failure reported below it, since all rows fail at the same place in the
    // code.
    SCOPED_TRACE(c.name);
    ExpectConversionError(c.convert, c.code, c.message);
  }
}

// A label for failure traces. Lists and empty values have no wide text, so their conversion throws
// and the index of the kind is shown instead.
std::string shown(const Value& value) {
  try {
    return root::to_narrow(to_wstring(value));
  } catch (const exceptions::error&) {
    return "kind " + std::to_string(value.index());
  }
}

// These two fix the kind of the value, so that a table row can be written from a plain literal or
// a braced list.
Value Wide(const wchar_t* text) { return Value(std::wstring(text)); }
Value List(StringList items) { return Value(std::move(items)); }

// Covers both text widths in mixed case, numbers and single bytes. The blob rows show that the
// byte's value counts, not merely that the blob has content.
TEST(ValueConversions, ToBool) {
  const std::vector<std::pair<Value, bool>> cases = {
      {Wide(L"TRUE"), true},
      {Wide(L"False"), false},
      {Wide(L"1"), true},
      {Value(std::string("0")), false},
      {Value(std::string("tRuE")), true},
      {Value(std::int32_t{5}), true},
      {make_uint64_value(0), false},
      {Value(Blob{1}), true},
      {Value(Blob{0}), false},
      {Value(true), true},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.index());
    EXPECT_EQ(to_bool(value), expected);
  }
  // The leading blank fails here although the number conversions skip it, because a bool text must
  // match as a whole.
  RunErrorCases({
      {"leading space", [] { to_bool(Wide(L" 1")); }, -1, "cannot convert value ' 1' to bool: parse error"},
      {"yes", [] { to_bool(Wide(L"yes")); }, -1, "cannot convert value 'yes' to bool: parse error"},
      {"empty text", [] { to_bool(Wide(L"")); }, -1, "cannot convert value '' to bool: parse error"},
      {"two bytes",
       [] {
         to_bool(Value(Blob{1, 0}));
       },
       1804, ""},
      {"empty", [] { to_bool(Value()); }, 1804, ""},
      {"list", [] { to_bool(List({L"1"})); }, 1804, ""},
  });
}

TEST(ValueConversions, ToInt32) {
  // The second row puts all six accepted blanks before the smallest number, so it checks the blank
  // range and the extra step of the negative limit together.
  const std::vector<std::pair<Value, std::int32_t>> cases = {
      {Wide(L"12abc"), 12},
      {Wide(L" \t\n\v\f\r-2147483648"), std::numeric_limits<std::int32_t>::min()},
      {Wide(L"+7"), 7},
      {Value(std::string("2147483647")), 2147483647},
      {Value(Blob{1, 0, 0, 0}), 1},
      {Value(Blob{0xFF, 0xFF, 0xFF, 0xFF}), -1},
      {Value(true), 1},
      {Value(std::int64_t{-2147483648LL}), std::numeric_limits<std::int32_t>::min()},
      {Value(std::uint32_t{2147483647u}), 2147483647},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(shown(value));
    EXPECT_EQ(to_int32(value), expected);
  }
  // The same number fails with different words: 2147483648 is "out of range" as text, where the
  // parser checks it, and a "narrowing error" as an int64 or uint32. The full-width digit one is
  // no ASCII digit, so it is a parse error, and the message shows it as its three UTF-8 bytes.
  RunErrorCases({
      {"text beyond", [] { to_int32(Wide(L"2147483648")); }, -1,
       "cannot convert value '2147483648' to int32: out of range"},
      {"text below", [] { to_int32(Wide(L"-2147483649")); }, -1,
       "cannot convert value '-2147483649' to int32: out of range"},
      {"int64 beyond", [] { to_int32(Value(std::int64_t{2147483648LL})); }, -1,
       "cannot convert value '2147483648' to int32: narrowing error"},
      {"uint32 beyond", [] { to_int32(Value(std::uint32_t{2147483648u})); }, -1,
       "cannot convert value '2147483648' to int32: narrowing error"},
      {"uint64 beyond", [] { to_int32(make_uint64_value(18446744073709551615ull)); }, -1,
       "cannot convert value '18446744073709551615' to int32: narrowing error"},
      {"no digits", [] { to_int32(Wide(L"abc")); }, -1, "cannot convert value 'abc' to int32: parse error"},
      {"sign alone", [] { to_int32(Wide(L"-")); }, -1, "cannot convert value '-' to int32: parse error"},
      {"wide digits", [] { to_int32(Wide(L"\uFF11")); }, -1,
       "cannot convert value '\xEF\xBC\x91' to int32: parse error"},
      {"three bytes",
       [] {
         to_int32(Value(Blob{1, 0, 0}));
       },
       1804, ""},
      {"list", [] { to_int32(List({})); }, 1804, ""},
  });
}

TEST(ValueConversions, ToInt64AndUnsigned) {
  EXPECT_EQ(to_int64(Wide(L"-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(to_int64(Value(std::int32_t{-5})), -5);
  EXPECT_EQ(to_int64(Value(std::uint32_t{4294967295u})), 4294967295LL);
  EXPECT_EQ(to_int64(Value(Blob{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})), -2);
  // An int32 keeps its bit pattern here. The int64 -1 in the error table below is refused, because
  // only int32 has that branch.
  EXPECT_EQ(to_uint32(Value(std::int32_t{-1})), 4294967295u);
  EXPECT_EQ(to_uint32(Wide(L"-1")), 4294967295u);
  EXPECT_EQ(to_uint32(Value(std::int64_t{4294967295LL})), 4294967295u);
  // The sign is extended to 64 bits first; otherwise the result would be 4294967295.
  EXPECT_EQ(to_uint64(Value(std::int32_t{-1})), 18446744073709551615ull);
  EXPECT_EQ(to_uint64(Value(std::int64_t{-2})), 18446744073709551614ull);
  EXPECT_EQ(to_uint64(Wide(L"-1")), 18446744073709551615ull);
  // The largest number the parser's overflow check lets through. One more, in the table below,
  // sets its overflow flag.
  EXPECT_EQ(to_uint64(Wide(L"18446744073709551615")), 18446744073709551615ull);
  RunErrorCases({
      {"int64 text beyond", [] { to_int64(Wide(L"9223372036854775808")); }, -1,
       "cannot convert value '9223372036854775808' to int64: out of range"},
      {"int64 from uint64", [] { to_int64(make_uint64_value(9223372036854775808ull)); }, -1,
       "cannot convert value '9223372036854775808' to int64: narrowing error"},
      {"int64 parse", [] { to_int64(Value(std::string("x1"))); }, -1,
       "cannot convert value 'x1' to int64: parse error"},
      {"int64 blob",
       [] {
         // Four bytes would do for an int32, but blobs are never widened to the size of the
         // target.
         to_int64(Value(Blob{1, 2, 3, 4}));
       },
       1804, ""},
      {"uint32 from int64", [] { to_uint32(Value(std::int64_t{-1})); }, -1,
       "cannot convert value '-1' to uint32: narrowing error"},
      {"uint32 from uint64", [] { to_uint32(make_uint64_value(4294967296ull)); }, -1,
       "cannot convert value '4294967296' to uint32: narrowing error"},
      {"uint32 text beyond", [] { to_uint32(Wide(L"4294967296")); }, -1,
       "cannot convert value '4294967296' to uint32: out of range"},
      {"uint32 parse", [] { to_uint32(Wide(L"")); }, -1, "cannot convert value '' to uint32: parse error"},
      {"uint64 text beyond", [] { to_uint64(Wide(L"18446744073709551616")); }, -1,
       "cannot convert value '18446744073709551616' to uint64: out of range"},
      {"uint64 parse", [] { to_uint64(Wide(L"+")); }, -1, "cannot convert value '+' to uint64: parse error"},
      {"uint64 empty", [] { to_uint64(Value()); }, 1804, ""},
  });
}

TEST(ValueConversions, TextsListsAndBytes) {
  EXPECT_EQ(to_string(Wide(L"\u00e9")), "\xC3\xA9");
  // The length is given because the literal holds a zero; without it the expected text would end
  // after "a".
  EXPECT_EQ(to_string(Value(Blob{'a', 0, 'b'})), std::string("a\0b", 3));
  EXPECT_EQ(to_string(Value(std::int64_t{-3})), "-3");
  // The third byte is half a UTF-16 unit and is dropped.
  EXPECT_EQ(to_wstring(Value(Blob{0x61, 0x00, 0x62})), L"a");
  EXPECT_EQ(to_wstring(make_uint64_value(18446744073709551615ull)), L"18446744073709551615");
  // The first rows show the terminators at work. Three units "a", zero, zero give one item; a
  // single zero unit only ends the list; two zero units give one empty item. The wide text with
  // ";" stays whole, because splitting belongs to SplitStringList.
  const std::vector<std::pair<Value, StringList>> lists = {
      {Value(Blob{0x61, 0, 0, 0, 0, 0}), {L"a"}},
      {Value(Blob{0, 0}), {}},
      {Value(Blob{}), {}},
      {Value(Blob{0, 0, 0, 0}), {L""}},
      {Wide(L"a;b"), {L"a;b"}},
      {Value(std::string("\xC3\xA9")), {L"\u00e9"}},
      // Blobs the writer never makes keep every unit.
      {Value(Blob{0x61, 0}), {L"a"}},
      {Value(Blob{0x61, 0, 0, 0}), {L"a"}},
      {Value(Blob{0x61, 0, 0, 0, 0x62, 0}), {L"a", L"b"}},
      {Value(Blob{0x61, 0, 0, 0, 0x62, 0, 0x63}), {L"a", L"b"}},
  };
  for (const auto& [value, expected] : lists) {
    SCOPED_TRACE(shown(value));
    EXPECT_EQ(to_wstring_list(value), expected);
  }
  // The byte form keeps the empty list (two bytes) apart from a list of one empty item (four
  // bytes), which the joined text cannot do.
  const std::vector<std::pair<Value, Blob>> bytes = {
      {Value(std::int32_t{1}), {1, 0, 0, 0}},
      {List({L"a"}), {0x61, 0, 0, 0, 0, 0}},
      {List({}), {0, 0}},
      {List({L""}), {0, 0, 0, 0}},
      {Value(false), {0}},
      {Value(std::string("ab")), {'a', 'b'}},
  };
  for (const auto& [value, expected] : bytes) {
    SCOPED_TRACE(value.index());
    EXPECT_EQ(to_blob(value), expected);
  }
  // A list has no plain text form in these conversions, and a number has no list form. All of
  // these are refusals of a kind, hence the code with an empty message.
  RunErrorCases({
      {"list as text", [] { to_wstring(List({L"a"})); }, 1804, ""},
      {"list as narrow text", [] { to_string(List({L"a"})); }, 1804, ""},
      {"number as list", [] { to_wstring_list(Value(std::int32_t{1})); }, 1804, ""},
      {"empty as bytes", [] { to_blob(Value()); }, 1804, ""},
  });
}

// The pairs that appear in both orders show which side is converted, and that the answer may
// change when the two are swapped.
TEST(ValueConversions, EqualsConvertsTheSecondToTheFirstsKind) {
  struct Case {
    const char* name;
    Value a, b;
    bool equal;
  };
  // For "5 and 05" the text is parsed to 5 and matches; in the reverse the number becomes "5",
  // which is not "05". A list accepts a text as its single item, while a text cannot take a list.
  // The eight bytes are "a", its terminator, the terminator of the empty item and that of the
  // list.
  const std::vector<Case> cases = {
      {"two empty", Value(), Value(), true},
      {"empty and number", Value(), Value(std::int32_t{0}), false},
      {"number and empty", Value(std::int32_t{0}), Value(), false},
      {"number and word", Value(std::int32_t{1}), Wide(L"x"), false},
      {"text 1 and true", Wide(L"1"), Value(true), true},
      {"true and text 1", Value(true), Wide(L"1"), true},
      {"5 and 05", Value(std::int32_t{5}), Wide(L"05"), true},
      {"05 and 5", Wide(L"05"), Value(std::int32_t{5}), false},
      {"text and list", Wide(L"a"), List({L"a"}), false},
      {"list and text", List({L"a"}), Wide(L"a"), true},
      {"list and its bytes", List({L"a", L""}), Value(Blob{0x61, 0, 0, 0, 0, 0, 0, 0}), true},
      {"case counts", Wide(L"A"), Wide(L"a"), false},
      {"uint64 and -1", make_uint64_value(18446744073709551615ull), Wide(L"-1"), true},
      {"blob and shorter blob", Value(Blob{1, 2}), Value(Blob{1}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(equals(c.a, c.b), c.equal);
  }
}

TEST(ValueConversions, ValueTexts) {
  const std::vector<std::pair<Value, std::wstring>> cases = {
      {make_uint64_value(18446744073709551615ull), L"-1"},
      {make_uint64_value(9223372036854775808ull), L"-9223372036854775808"},
      {make_uint64_value(9223372036854775807ull), L"9223372036854775807"},
      {Value(std::int32_t{-12}), L"-12"},
      {Value(std::uint32_t{4294967295u}), L"4294967295"},
      {Value(true), L"1"},
      {List({L"a;b", L"c\\d"}), L"a\\;b;c\\\\d"},
      {List({}), L""},
      {List({L"x\r\n", L"y"}), L"x;y"},
      {Value(Blob{1, 2, 3}), L"BLOB:AQID"},
      {Value(Blob{}), L"BLOB:"},
      {Wide(L"x\r\ny"), L"xy"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(root::to_narrow(text));
    EXPECT_EQ(to_value_text(value), text);
  }
  // The stored "-1" does not say which kind wrote it. The kind asked for decides, and both
  // readings return the number that was saved.
  EXPECT_EQ(to_uint64(Wide(L"-1")), 18446744073709551615ull);
  EXPECT_EQ(to_int64(Wide(L"-1")), -1);
  EXPECT_EQ(settings::SplitStringList(L"a\\;b;c\\\\d"), (StringList{L"a;b", L"c\\d"}));
  EXPECT_EQ(from_value_text(L"BLOB:AQID"), Value(Blob{1, 2, 3}));
  EXPECT_EQ(from_value_text(L"BLOB:"), Value(Blob{}));
  // Three characters are not a whole base64 group, so the result is an empty blob and not an
  // error.
  EXPECT_EQ(from_value_text(L"BLOB:AQI"), Value(Blob{}));
  // With a lower-case prefix the text is not taken for a blob and comes back unchanged.
  EXPECT_EQ(from_value_text(L"blob:AQID"), Wide(L"blob:AQID"));
  EXPECT_EQ(from_value_text(L"12"), Wide(L"12"));
  RunErrorCases({
      {"empty", [] { to_value_text(Value()); }, 50, "ini_accessor cannot write std::monostate to registry"},
      {"narrow", [] { to_value_text(Value(std::string("a"))); }, 50,
       "ini_accessor cannot write ANSI strings to registry"},
  });
}

TEST(StringList, SplitTable) {
  // Each unescaped ";" adds an item, so n separators give n + 1 items and ";" alone gives two
  // empty ones. The empty text is the exception and gives none.
  const std::vector<std::pair<std::wstring, StringList>> cases = {
      {L"", {}},
      {L";", {L"", L""}},
      {L"a;", {L"a", L""}},
      {L"a\\;b", {L"a;b"}},
      {L"\\\\", {L"\\"}},
      {L";a;;b", {L"", L"a", L"", L"b"}},
  };
  for (const auto& [text, items] : cases) {
    SCOPED_TRACE(root::to_narrow(text));
    EXPECT_EQ(settings::SplitStringList(text), items);
  }
  // In C++ source this literal is an "a" and one backslash, so the escape has nothing after it.
  EXPECT_THROW(settings::SplitStringList(L"a\\"), settings::UnexpectedEndOfInput);
  // Written out instead of EXPECT_THROW, because the message and the reported character are
  // checked as well.
  try {
    settings::SplitStringList(L"a\\x");
    ADD_FAILURE() << "no error";
  } catch (const settings::UnexpectedEscapeCharacter& e) {
    EXPECT_STREQ(e.what(), "unexpected escape character");
    EXPECT_EQ(e.character(), L'x');
  }
  // The empty item leaves no trace in the text, so splitting it again gives the empty list. The
  // random test below has to allow for this.
  EXPECT_EQ(settings::JoinStringList({L""}), L"");
  EXPECT_EQ(settings::to_wstring(0), L"0");
  EXPECT_EQ(settings::to_wstring(-1), L"-1");
  // The smallest int32 has no positive counterpart in 32 bits, so code that negated first would go
  // wrong here.
  EXPECT_EQ(settings::to_wstring(std::numeric_limits<std::int32_t>::min()), L"-2147483648");
}

TEST(StringList, RandomListsSurviveBytesAndText) {
  // The fixed seed and the plain remainders make each run build the same lists, so a failing round
  // can be repeated.
  std::mt19937 random(47);
  // Chosen for what can break: the separator, the escape character, a non-ASCII letter, a
  // character that takes two UTF-16 units and a blank. None is a line break or a zero, which the
  // text or byte form would not carry through.
  const std::wstring pieces[] = {L"a", L";", L"\\", L"\u00e9", L"\U0001F600", L" "};
  for (int round = 0; round < 300; ++round) {
    // Up to four items, each of up to three pieces, so empty lists and empty items turn up as
    // well.
    StringList list(random() % 5);
    for (auto& item : list)
      for (unsigned n = random() % 4; n > 0; --n) item += pieces[random() % std::size(pieces)];
    SCOPED_TRACE(round);
    // The byte form returns every list exactly, even that of one empty item, so this compares with
    // the original and not with the adjusted list below.
    EXPECT_EQ(to_wstring_list(Value(to_blob(Value(list)))), list);
    // One empty item is written as the empty text, which is the empty list.
    const StringList expected = list == StringList{L""} ? StringList{} : list;
    EXPECT_EQ(settings::SplitStringList(settings::JoinStringList(list)), expected);
    EXPECT_EQ(settings::SplitStringList(to_value_text(Value(list))), expected);
  }
}

// Byte forms and base64 from Python's struct, str.encode('utf-16-le') and base64 modules. Each
// input line is "<form> <hex of the UTF-8 argument>"; each output line the hex of the bytes.
std::vector<std::string> PythonBytes(const std::vector<std::pair<std::string, std::string>>& inputs) {
  // The hex form keeps blanks, line breaks and non-ASCII bytes in an argument from disturbing the
  // line format. An empty argument leaves only the form on its line, which the script allows for.
  std::string lines;
  for (const auto& [form, argument] : inputs)
    lines += form + " " + root::to_hex(argument.data(), argument.size()) + "\n";
  // The script decodes each argument as UTF-8, even for base64, so blobs have to be valid UTF-8
  // too. List items are separated by "|", which therefore must not occur inside an item. The "<"
  // given to struct selects little-endian without padding.
  const std::string script = test::write_file(
      test::sandbox_path("bytes.py"),
      "import sys, struct, base64\n"
      "for line in open(sys.argv[1]):\n"
      "    form, arg = line.split()[0], bytes.fromhex(line.split()[1] if len(line.split()) > 1 else '')\n"
      "    text = arg.decode('utf-8')\n"
      "    if form == 'w': out = text.encode('utf-16-le')\n"
      "    elif form == 'l':\n"
      "        items = text.split('|') if text else []\n"
      "        out = b''.join(i.encode('utf-16-le') + b'\\0\\0' for i in items) + b'\\0\\0'\n"
      "    elif form == 'b64': out = base64.b64encode(arg)\n"
      "    else: out = struct.pack('<' + form, int(text))\n"
      "    print(out.hex())\n");
  // Starts as a failure, so a status that was never filled in does not pass for success.
  int status = -1;
  const std::string output =
      test::run_command("python3 " + script + " " + test::write_file(test::sandbox_path("bytes.txt"), lines), &status);
  // An ASSERT cannot stand here, because it returns without a value and this function returns one.
  // The caller's check of the line count stops the test instead.
  EXPECT_EQ(status, 0);
  std::vector<std::string> result;
  std::istringstream stream(output);
  // Empty lines are kept: the empty text encodes to no bytes and prints a blank line, and dropping
  // it would shift all later results against their inputs.
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

TEST(ValueConversions, ByteFormsAgreeWithPython) {
  std::mt19937 random(1047);
  std::vector<std::pair<std::string, std::string>> inputs;
  // Runs parallel to the inputs: the entry at an index is the value whose bytes Python computes
  // from the input at the same index.
  std::vector<Value> values;
  // The form is the struct format letter for the kind. The text has to be taken before the value
  // is moved into the vector.
  const auto number = [&](const char* form, Value value) {
    inputs.emplace_back(form, root::to_narrow(to_wstring(value)));
    values.push_back(std::move(value));
  };
  number("?", Value(true));
  number("?", Value(false));
  // Zero, both signs, both limits and 65536, whose single set bit lies in the third byte and so
  // shows a wrong byte order.
  for (const std::int32_t n : {0, 1, -1, 2147483647, std::numeric_limits<std::int32_t>::min(), 65536})
    number("i", Value(n));
  for (const std::int64_t n : {std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(), std::int64_t{1} << 40})
    number("q", Value(n));
  // 16909060 is 0x01020304, so its bytes must come out as 04 03 02 01. The uint64
  // 72623859790382856 below does the same over eight bytes.
  for (const std::uint32_t n : {0u, 4294967295u, 16909060u}) number("I", Value(n));
  for (const std::uint64_t n : {18446744073709551615ull, 72623859790382856ull}) number("Q", make_uint64_value(n));
  // Covers the empty text, accented letters, a character that needs a surrogate pair and the
  // highest single unit.
  for (const std::wstring text : {L"", L"a", L"\u00e9t\u00e9", L"\U0001F600x", L"\uFFFF"}) {
    inputs.emplace_back("w", root::to_narrow(text));
    values.push_back(Value(text));
  }
  for (const StringList& list : {StringList{}, StringList{L""}, StringList{L"a", L"\U0001F600", L""}}) {
    std::wstring joined;
    for (std::size_t i = 0; i < list.size(); ++i) joined += (i ? L"|" : L"") + list[i];
    inputs.emplace_back("l", root::to_narrow(list == StringList{L""} ? L"" : joined));
    values.push_back(Value(list));
  }
  // Rows from here on are compared as base64 text, the ones before as raw bytes.
  const std::size_t first_blob = inputs.size();
  for (int i = 0; i < 20; ++i) {
    // Lengths from 0 to 9 can meet each remainder modulo 3, and so no padding, one "=" or two.
    Blob blob(random() % 10);
    for (auto& byte : blob) byte = static_cast<std::uint8_t>(random() % 0x80);  // valid UTF-8 to pass
    inputs.emplace_back("b64", std::string(blob.begin(), blob.end()));
    values.push_back(Value(blob));
  }
  // A list of one empty item cannot be told from the empty list in this line format.
  const auto outputs = PythonBytes(inputs);
  // Has to stop the test: with fewer output lines the loop below would read past the end.
  ASSERT_EQ(outputs.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i].first + " " + inputs[i].second);
    if (i >= first_blob) {
      const std::string base64 = root::to_narrow(base64_encode(to_blob(values[i])));
      // The script prints its base64 text in hex like any other bytes, so this side is turned into
      // hex as well.
      EXPECT_EQ(root::to_hex(base64.data(), base64.size()), outputs[i]);
      const std::wstring wide = root::to_wide(base64);
      // Also decodes the text again, which ties the encoder here to the decoder that
      // from_value_text uses.
      EXPECT_EQ(settings_accessor::base64_decode(wide.data(), wide.size()), to_blob(values[i]));
      continue;
    }
    // The index test comes first because std::get throws when another kind is held. The skipped
    // list has its bytes checked in the TextsListsAndBytes table.
    if (values[i].variant().index() == 8 && std::get<StringList>(values[i].variant()) == StringList{L""}) continue;
    const Blob bytes = to_blob(values[i]);
    EXPECT_EQ(root::to_hex(bytes.data(), bytes.size()), outputs[i]);
  }
}

}  // namespace
}  // namespace qel::settings_lite
