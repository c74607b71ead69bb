/*
 * Checks the store type tables through their public functions, without any store behind them. One
 * test goes from scheme text to type and back to the scheme name, including the numbers that must
 * throw; the other asks the four yes-or-no questions of each type number. A new store type needs a
 * row in both.
 */
#include "settings/paths/store_type.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "root/text.h"
#include "settings/property_error.h"

namespace qel::settings {
namespace {

TEST(StoreType, SchemeNamesAndStoreTypes) {
  const std::pair<const wchar_t*, StoreType> table[] = {
      {L"wzcfg", StoreType::Config},      {L"wzdef", StoreType::Defaults},  {L"mem", StoreType::Memory},
      {L"registry", StoreType::Registry}, {L"bexalcfg", StoreType::Config}, {L"bexaldef", StoreType::Defaults},
      {L"rescfg", StoreType::ResConfig},  {L"Wzcfg", StoreType::Unknown},   {L"wzcfg ", StoreType::Unknown}};
  // The two old spellings must give the same types as the current ones; the last two rows differ
  // from "wzcfg" only by case and by a trailing space and must give Unknown.
  for (const auto& [scheme, type] : table) {
    SCOPED_TRACE(root::to_narrow(scheme));
    EXPECT_EQ(GetStoreType(scheme), type);
  }
  EXPECT_EQ(GetSchemeName(StoreType::Config), L"wzcfg");
  EXPECT_EQ(GetSchemeName(StoreType::Defaults), L"wzdef");
  EXPECT_EQ(GetSchemeName(StoreType::Registry), L"registry");
  EXPECT_EQ(GetSchemeName(StoreType::Memory), L"mem");
  EXPECT_EQ(GetSchemeName(StoreType::ResConfig), L"rescfg");
  // 4 is a real type without a scheme, 0 is Unknown, and 7 is the first number past the last type.
  for (std::uint32_t bad : {0u, 4u, 7u, 100u}) {
    SCOPED_TRACE(bad);
    try {
      GetSchemeName(static_cast<StoreType>(bad));
      // FAIL leaves the test body at once, so the remaining numbers are not tried after one that
      // did not throw.
      FAIL();
    } catch (const exceptions::property_error& e) {
      EXPECT_EQ(e.code(), 13);
      EXPECT_STREQ(e.what(), "Store type is unknown");
    }
  }
}

// What the store server, the read cache, the watch lists and the peers' path check ask of a
// type, for every type number and two beyond.
TEST(StoreType, EachTypeAnswersWhatItIs) {
  struct type_case {
    std::uint32_t type;
    bool store, cached_and_watched, quoted_texts, names_a_file;
  };
  // Columns follow type_case: type, store, cached and watched, quoted texts, names a file. Row 5
  // is a cached store whose texts keep their quotes and whose name is no file name.
  const type_case cases[] = {
      {0, false, false, false, false}, {1, true, true, true, true},     {2, true, true, true, true},
      {3, true, false, false, false},  {4, true, true, true, false},    {5, true, true, false, false},
      {6, true, true, true, true},     {7, false, false, false, false}, {100, false, false, false, false},
  };
  for (const type_case& c : cases) {
    SCOPED_TRACE(c.type);
    const auto type = static_cast<StoreType>(c.type);
    EXPECT_EQ(IsStoreType(type), c.store);
    EXPECT_EQ(IsCachedAndWatchedType(type), c.cached_and_watched);
    EXPECT_EQ(KeepsQuotedTexts(type), c.quoted_texts);
    EXPECT_EQ(NamesAFile(type), c.names_a_file);
  }
}

}  // namespace
}  // namespace qel::settings
