// The settings value's kinds and their text forms.
#include "settings/settings_value.h"

#include <gtest/gtest.h>

#include "root/exceptions.h"

namespace qel::settings_lite {
namespace {

// The index is the alternative's position in the variant, so inserting or reordering alternatives
// shifts these numbers. The arguments are typed explicitly because the variant picks its
// alternative from the argument's type.
TEST(SettingsValue, KindsKeepTheirIndex) {
  EXPECT_EQ(Value().index(), 0u);
  EXPECT_EQ(Value(true).index(), 1u);
  EXPECT_EQ(Value(std::int32_t{-1}).index(), 2u);
  EXPECT_EQ(Value(std::int64_t{-1}).index(), 3u);
  EXPECT_EQ(Value(std::uint32_t{1}).index(), 4u);
  EXPECT_EQ(make_uint64_value(1).index(), 5u);
  EXPECT_EQ(Value(std::string("a")).index(), 6u);
  EXPECT_EQ(Value(std::wstring(L"a")).index(), 7u);
  EXPECT_EQ(make_string_list_value({L"a"}).index(), 8u);
  EXPECT_EQ(Value(Blob{1}).index(), 9u);
}

// The numbers sit where a wrong width or sign would show: 4294967295 read as signed 32-bit would
// print -1, and -9000000000 does not fit 32 bits. In the blob, 0x3D 0xD8 forms the unit 0xD83D and
// 0x00 0xDE forms 0xDE00, together U+1F600.
TEST(SettingsValue, TextForms) {
  struct Case {
    Value value;
    std::wstring text;
  };
  const std::vector<Case> cases = {
      {Value(true), L"1"},
      {Value(false), L"0"},
      {Value(std::int32_t{-7}), L"-7"},
      {Value(std::int64_t{-9000000000}), L"-9000000000"},
      {Value(std::uint32_t{4294967295u}), L"4294967295"},
      {make_uint64_value(18446744073709551615ull), L"18446744073709551615"},
      {Value(std::string("\xc3\xa9t\xc3\xa9")), L"\u00e9t\u00e9"},
      {Value(std::wstring(L"wide")), L"wide"},
      // A blob's bytes are UTF-16LE units, a surrogate pair included; an odd last byte is dropped.
      {Value(Blob{'h', 0, 'i', 0, 0x3D, 0xD8, 0x00, 0xDE, 'x'}), L"hi\U0001F600"},
      {Value(Blob{}), L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.index());
    EXPECT_EQ(to_wstring(c.value), c.text);
  }
}

TEST(SettingsValue, EmptyValueAndListHaveNoTextForm) {
  for (const Value& value : {Value(), make_string_list_value({L"a", L"b"})}) {
    try {
      to_wstring(value);
      // The code is checked only in the handler, so a call that returned normally would pass
      // unnoticed without this line.
      ADD_FAILURE() << "no error for kind " << value.index();
    } catch (const exceptions::error& e) {
      EXPECT_EQ(e.code(), 1804);
    }
  }
}

}  // namespace
}  // namespace qel::settings_lite
