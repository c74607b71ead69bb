/*
 * Checks how text is padded and cut under narrow and wide format strings, and which specifiers are
 * refused. The same character can count differently in the two: U+1F600 is four units in a narrow
 * format string and two in a wide one. Each case wraps its call in a function, so formatting runs
 * inside the loop, where the case name is already part of the failure trace.
 */
#include "root/format.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "root/environment.h"

namespace qel::root {
namespace {

struct format_case {
  const char* name;
  std::function<std::string()> format;
  std::string expected;
};

TEST(Format, TextArgumentsCountUtf8Units) {
  const std::wstring e_acute = L"\u00e9";    // 2 UTF-8 units
  const std::wstring emoji = L"\U0001F600";  // 4 UTF-8 units, 1 wide character
  const std::vector<format_case> cases = {
      {"plain wide string", [&] { return format("<{}>", e_acute); }, "<\u00e9>"},
      {"width pads to UTF-8 units", [&] { return format("<{:5}>", e_acute); }, "<\u00e9   >"},
      {"right alignment", [&] { return format("<{:>5}>", emoji); }, "< \U0001F600>"},
      {"width below the length", [&] { return format("<{:2}>", emoji); }, "<\U0001F600>"},
      {"centre puts the odd unit right", [&] { return format("<{:^5}>", e_acute); }, "< \u00e9  >"},
      {"centre", [&] { return format("<{:*^8}>", e_acute); }, "<***\u00e9***>"},
      {"multi-unit fill", [&] { return format("<{:\u00b7>4}>", L"ab"); }, "<\u00b7\u00b7ab>"},
      {"precision cuts UTF-8 units", [&] { return format("<{:.3}>", std::wstring(L"abcdef")); }, "<abc>"},
      {"precision and width", [&] { return format("<{:>4.1}>", L"xyz"); }, "<   x>"},
      {"dynamic width", [&] { return format("<{:{}}>", e_acute, 4); }, "<\u00e9  >"},
      {"dynamic width and precision by index", [&] { return format("<{0:>{1}.{2}}>", L"abc", 5, 2); }, "<   ab>"},
      {"type s", [&] { return format("<{:s}>", L"w"); }, "<w>"},
      {"narrow string counted the same way", [&] { return format("<{:5}>", std::string("\u00e9")); }, "<\u00e9   >"},
      {"narrow C string", [&] { return format("<{:>3}>", "\u00e9"); }, "< \u00e9>"},
      {"null wide C string", [&] { return format("<{}>", static_cast<const wchar_t*>(nullptr)); }, "<>"},
      {"numbers untouched", [&] { return format("{:#010x} ({})", 5u, 5u); }, "0x00000005 (5)"},
      {"platform as number", [&] { return format("{:>3}", environment::platform::ia64); }, "  3"},
      {"platform through fmt's checked format strings",
       [&] { return fmt::format("{:>3}|{}", environment::platform::ia64, environment::platform::x86); }, "  3|1"},
      {"wide format string", [&] { return format(L"<{:>3}|{}>", L"a", std::string("\u00fc")); }, "<  a|\u00fc>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.format(), c.expected);
  }
}

TEST(Format, WideFormatStringsCountUtf16Units) {
  const std::vector<format_case> cases = {
      {"character beyond U+FFFF counts twice", [] { return format(L"<{:3}>", L"\U0001F600"); }, "<\U0001F600 >"},
      {"BMP character counts once", [] { return format(L"<{:>3}>", std::wstring(L"\u00e9")); }, "<  \u00e9>"},
      {"narrow argument converted first", [] { return format(L"<{:^4}>", std::string("\u00e9")); }, "< \u00e9  >"},
      {"cut through a surrogate pair", [] { return format(L"<{:.1}>", L"\U0001F600x"); }, "<\uFFFD>"},
      {"cut after a surrogate pair", [] { return format(L"<{:.2}>", L"\U0001F600x"); }, "<\U0001F600>"},
      {"fill and dynamic width", [] { return format(L"<{:*<{}}>", std::wstring_view(L"ab"), 4); }, "<ab**>"},
      {"numbers", [] { return format(L"{:#06x} {}", 255u, -3); }, "0x00ff -3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.format(), c.expected);
  }
}

// Each specifier must end in fmt::format_error. The cases cover errors found while parsing, such
// as a flag meant for numbers or a dot without digits, and errors that depend on the argument
// value, such as a width of -1. In "{:{<3}" the inner brace is followed by an alignment, so it is
// read as a fill character and refused, not as a nested width.
TEST(Format, MalformedSpecificationsThrow) {
  struct error_case {
    const char* name;
    std::function<std::string()> format;
    // The exact text is compared for the missing brace and for the wrong type or sign of a dynamic
    // width; the other cases only require the exception type.
    const char* message;  // nullptr: any text
  };
  const std::vector<error_case> cases = {
      {"specifier cut off", [] { return format("{:5", L"x"); }, "Missing '}' in format string."},
      {"wide specifier cut off", [] { return format(L"{:5", L"x"); }, "Missing '}' in format string."},
      {"wide specifier with numeric flag", [] { return format(L"{:+}", L"x"); }, nullptr},
      {"specifier with stray character", [] { return format("{:5|}", L"x"); }, "Missing '}' in format string."},
      {"platform specifier cut off", [] { return format("{:3", environment::platform::x64); },
       "Missing '}' in format string."},
      {"sign on text", [] { return format("{:+5}", L"x"); }, nullptr},
      {"zero flag on text", [] { return format("{:05}", L"x"); }, nullptr},
      {"integer type on text", [] { return format("{:x}", std::string("x")); }, nullptr},
      {"precision without digits", [] { return format("{:.}", L"x"); }, nullptr},
      {"text as dynamic width", [] { return format("{:{}}", L"x", L"y"); }, "width is not integer"},
      {"negative dynamic width", [] { return format("{:{}}", L"x", -1); }, "negative width"},
      {"missing dynamic width", [] { return format("{:{}}", L"x"); }, nullptr},
      {"brace as fill", [] { return format("{:{<3}", L"x"); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const std::string text = c.format();
      // Reached only when nothing was thrown; printing the result shows what the bad specifier was
      // taken to mean.
      ADD_FAILURE() << "formatted as " << text;
    } catch (const fmt::format_error& e) {
      // The null test is needed because EXPECT_STREQ treats a null pointer as different from any
      // string, so those cases would fail.
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
}

}  // namespace
}  // namespace qel::root
