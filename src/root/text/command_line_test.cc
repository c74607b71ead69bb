/*
 * Table-driven checks of the command-line parser and of the wait time-out conversion. Each parse
 * case first fills the object with other content and then parses its own text, so anything left
 * over from the earlier parse would show up as a mismatch. Switch look-up and null text have tests
 * of their own.
 */
#include <gtest/gtest.h>

#include "root/systools.h"

namespace qel::systools {
namespace {

using switch_list = std::vector<std::pair<std::wstring, std::wstring>>;

struct parse_case {
  const wchar_t* text;
  std::optional<std::wstring> program;
  switch_list switches;
  std::vector<std::wstring> positional;
};

// Quotes are the least obvious inputs. In `"""q"""` the first two quotes make a literal one, the
// third opens quoting, and after q the next pair is literal again and the last quote closes,
// giving `"q"`. For the same reason a leading `""` is a program named `"`, not an empty one.
TEST(CommandLine, ParseSortsTokens) {
  const parse_case cases[] = {
      {L"prog /a /b=1 /c:2=3 --d:x -e f",
       L"prog",
       {{L"a", L""}, {L"b", L"1"}, {L"c", L"2=3"}, {L"d", L"x"}},
       {L"-e", L"f"}},
      {L"prog /A=1 /a=2", L"prog", {{L"A", L"2"}}, {}},
      {L"prog \"/p=x y\"", L"prog", {{L"p", L"x y"}}, {}},
      {L"prog a\"\"b", L"prog", {}, {L"a\"b"}},
      {L"prog / --", L"prog", {{L"", L""}}, {}},
      {L"", std::nullopt, {}, {}},
      {L" \t\r\n ", std::nullopt, {}, {}},
      {L"  \"C:\\Program Files\\x.exe\"  /k=v=w:z  --flag",
       L"C:\\Program Files\\x.exe",
       {{L"k", L"v=w:z"}, {L"flag", L""}},
       {}},
      {L"prog /x:a=b --y=c:d -", L"prog", {{L"x", L"a=b"}, {L"y", L"c:d"}}, {L"-"}},
      {L"\"\" /a", L"\"", {{L"a", L""}}, {}},
      {L"prog \"a b\"c \"\"\"q\"\"\"", L"prog", {}, {L"a bc", L"\"q\""}},
      {L"prog /Name=1 x /NAME=2 /other", L"prog", {{L"Name", L"2"}, {L"other", L""}}, {L"x"}},
      {L"prog \"unterminated arg", L"prog", {}, {L"unterminated arg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "command line: " << std::string(c.text, c.text + std::wcslen(c.text)));
    CommandLine line;
    line.parse(L"old /stale positional");  // parse replaces the whole content
    line.parse(c.text);
    EXPECT_EQ(line.program(), c.program);
    EXPECT_EQ(line.switches(), c.switches);
    EXPECT_EQ(line.positional(), c.positional);
  }
}

// The value C:\x keeps its colon because the '=' comes first and only the earlier separator
// splits. "path2" must miss, as names match whole.
TEST(CommandLine, LooksSwitchesUpWithoutCase) {
  CommandLine line;
  line.parse(L"prog /Path=C:\\x --quiet");
  EXPECT_EQ(line.switch_value(L"PATH"), std::optional<std::wstring>(L"C:\\x"));
  EXPECT_TRUE(line.has_switch(L"Quiet"));
  EXPECT_FALSE(line.has_switch(L"path2"));
  EXPECT_EQ(line.switch_value(L"missing"), std::nullopt);
}

TEST(CommandLine, NullTextIsEmpty) {
  CommandLine line;
  line.parse(L"prog /a b");
  line.parse(nullptr);
  EXPECT_FALSE(line.program());
  EXPECT_TRUE(line.switches().empty());
  EXPECT_TRUE(line.positional().empty());
}

// 4294967295000 is the last input that divides to 0xFFFFFFFF exactly; one millisecond more already
// needs the upper limit.
TEST(Timeout, MicrosecondsToMilliseconds) {
  const std::pair<std::int64_t, std::uint32_t> cases[] = {
      {0, 0u},
      {-5, 0u},
      {INT64_MIN, 0u},
      {1, 0u},
      {999, 0u},
      {1000, 1u},
      {1999, 1u},
      {2000, 2u},
      {4294967295000LL, 4294967295u},
      {4294967296000LL, 4294967295u},
      {5000000000000LL, 4294967295u},
      {INT64_MAX, 4294967295u},
  };
  for (const auto& [microseconds, expected] : cases) {
    SCOPED_TRACE(microseconds);
    EXPECT_EQ(root::to_timeout_ms(microseconds), expected);
  }
}

}  // namespace
}  // namespace qel::systools
