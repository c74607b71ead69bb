/*
 * Pins the exact text that type_name builds for the value types, character by character, blanks
 * included. Each row names a type at compile time, type_text assembles its text from the inside
 * out, and the result is compared with a literal written out by hand. Because these texts travel
 * beside serialized bytes, the literals are a format shared between processes: a changed blank or
 * a missing default argument makes a different text. The first test covers nested library
 * templates and structs, the second the fundamental names and the closing bracket rule on its own.
 */
#include "serialization/type_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "event_routing/enumerate_handlers.h"
#include "serialization/data_types.h"

namespace qel::serialization {
namespace {

using ignore_element = decltype(std::ignore);

// The actual text is built while the table is initialized. A type without a type_text
// specialization does not get that far: the primary template is only declared, so its row fails to
// compile.
struct text_case {
  std::string actual;
  const char* expected;
};

// The texts of the registered compound types that exist so far; each later component adds the
// rows of its own types.
TEST(TypeText, RegisteredCompoundTypes) {
  // In the row for a tuple of one string, the allocator's text ends in '>', so the string closes
  // with " >" and the tuple adds another " >", giving "> > >". An ignore element is const and its
  // text ends in a blank after "const", which leaves a blank before the comma and a plain ">" at
  // the end. Long literals are split over lines and joined by the compiler, so a blank at the end
  // of a piece is part of the expected text. A vector's element text appears twice, the second
  // time inside its allocator.
  const text_case cases[] = {
      {type_name<std::tuple<>>(), "class std::tuple<>"},
      {type_name<std::tuple<std::string>>(),
       "class std::tuple<class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > >"},
      {type_name<std::tuple<std::string, std::string>>(),
       "class std::tuple<class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> "
       ">,class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > >"},
      {type_name<std::tuple<std::string, std::string, std::string>>(),
       "class std::tuple<class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> "
       ">,class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> >,class "
       "std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > >"},
      {type_name<std::tuple<std::string, std::vector<std::uint8_t>>>(),
       "class std::tuple<class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> "
       ">,class std::vector<unsigned char,class std::allocator<unsigned char> > >"},
      {type_name<std::tuple<std::wstring>>(),
       "class std::tuple<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
       "std::allocator<wchar_t> > >"},
      {type_name<std::tuple<std::wstring, std::int64_t>>(),
       "class std::tuple<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
       "std::allocator<wchar_t> >,__int64>"},
      {type_name<std::tuple<std::wstring, bool>>(),
       "class std::tuple<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
       "std::allocator<wchar_t> >,bool>"},
      {type_name<std::tuple<std::wstring, std::wstring>>(),
       "class std::tuple<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
       "std::allocator<wchar_t> >,class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
       "std::allocator<wchar_t> > >"},
      {type_name<std::tuple<std::wstring, std::vector<std::wstring>>>(),
       "class std::tuple<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
       "std::allocator<wchar_t> >,class std::vector<class std::basic_string<wchar_t,struct "
       "std::char_traits<wchar_t>,class std::allocator<wchar_t> >,class std::allocator<class "
       "std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> > > > >"},
      {type_name<std::tuple<std::wstring, std::vector<std::byte>>>(),
       "class std::tuple<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
       "std::allocator<wchar_t> >,class std::vector<enum std::byte,class std::allocator<enum std::byte> > >"},
      {type_name<std::tuple<std::wstring, std::int32_t>>(),
       "class std::tuple<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
       "std::allocator<wchar_t> >,int>"},
      {type_name<std::tuple<std::vector<std::wstring>>>(),
       "class std::tuple<class std::vector<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
       "std::allocator<wchar_t> >,class std::allocator<class std::basic_string<wchar_t,struct "
       "std::char_traits<wchar_t>,class std::allocator<wchar_t> > > > >"},
      {type_name<std::tuple<ignore_element, ignore_element, ignore_element>>(),
       "class std::tuple<struct std::_Ignore const ,struct std::_Ignore const ,struct std::_Ignore const >"},
      {type_name<std::tuple<ignore_element, ignore_element>>(),
       "class std::tuple<struct std::_Ignore const ,struct std::_Ignore const >"},
      {type_name<std::tuple<ignore_element>>(), "class std::tuple<struct std::_Ignore const >"},
      {type_name<std::pair<bool, std::tuple<ignore_element, ignore_element>>>(),
       "struct std::pair<bool,class std::tuple<struct std::_Ignore const ,struct std::_Ignore const > >"},
      {type_name<std::pair<Json::Value, std::tuple<ignore_element, ignore_element>>>(),
       "struct std::pair<class Json::Value,class std::tuple<struct std::_Ignore const ,struct std::_Ignore const > >"},
      {type_name<unknown_data>(), "struct qel::serialization::unknown_data"},
      {type_name<event_routing::enumerate_handlers::enumeration>(),
       "struct std::pair<class std::vector<struct qel::event_routing::enumerate_handlers::handler_list,class "
       "std::allocator<struct qel::event_routing::enumerate_handlers::handler_list> >,class std::tuple<> >"},
      {type_name<event_routing::enumerate_handlers::enumeration_2>(),
       "struct std::pair<class std::vector<struct qel::event_routing::enumerate_handlers::handler_list_2,class "
       "std::allocator<struct qel::event_routing::enumerate_handlers::handler_list_2> >,class std::tuple<> >"},
  };
  for (const text_case& c : cases) {
    // All rows share one assertion, so the trace tells which type failed.
    SCOPED_TRACE(c.expected);
    // One side is a std::string, so the characters are compared, not pointers. A mismatch does not
    // stop the loop, and the remaining rows still run.
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(TypeText, FundamentalNamesAndClosingBrackets) {
  // The 64-bit rows guard a deliberate merge: long and long long are distinct types in C++, yet
  // both must give "__int64". Where std::int64_t is long, the separate long long row is what
  // reaches the other specialization. The nested empty tuple is the shortest case of the bracket
  // rule: the inner text is "class std::tuple<>", its last character is '>', and so the outer
  // tuple closes with " >".
  const text_case cases[] = {
      {type_name<std::int8_t>(), "signed char"},
      {type_name<std::uint8_t>(), "unsigned char"},
      {type_name<std::int16_t>(), "short"},
      {type_name<std::uint16_t>(), "unsigned short"},
      {type_name<std::int32_t>(), "int"},
      {type_name<std::uint32_t>(), "unsigned int"},
      {type_name<std::int64_t>(), "__int64"},
      {type_name<std::uint64_t>(), "unsigned __int64"},
      {type_name<long long>(), "__int64"},
      {type_name<wchar_t>(), "wchar_t"},
      {type_name<long double>(), "long double"},
      {type_name<std::vector<std::uint8_t>>(), "class std::vector<unsigned char,class std::allocator<unsigned char> >"},
      {type_name<std::tuple<std::tuple<>>>(), "class std::tuple<class std::tuple<> >"},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.actual, c.expected);
  }
}

}  // namespace
}  // namespace qel::serialization
