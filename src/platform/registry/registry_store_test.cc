#include "platform/registry/registry_store.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <string>

namespace qel::platform::detail::registry {
namespace {

// Folding answers ASCII by itself and asks the locale for the rest: every character, and values
// that are no characters, fold as the locale's mappings (upper, then lower) fold them.
TEST(RegistryFolding, EveryCharacterFoldsAsTheLocaleMapsIt) {
  const locale_t unicode_locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  ASSERT_NE(unicode_locale, static_cast<locale_t>(nullptr));
  std::wstring all;
  for (std::uint32_t c = 1; c < 0x30000; ++c) all.push_back(static_cast<wchar_t>(c));
  for (std::uint32_t c : {0xD800u, 0xDFFFu, 0x10FFFFu, 0x110000u, 0x7FFFFFFFu, 0xFFFFFFFFu})
    all.push_back(static_cast<wchar_t>(c));
  const std::wstring folded = fold_case(all);
  ASSERT_EQ(folded.size(), all.size());
  int differences = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto expected =
        static_cast<wchar_t>(::towlower_l(::towupper_l(static_cast<wint_t>(all[i]), unicode_locale), unicode_locale));
    if (folded[i] != expected && ++differences <= 5)
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(all[i]) << " folds to "
                    << static_cast<std::uint32_t>(folded[i]) << ", the locale says "
                    << static_cast<std::uint32_t>(expected);
  }
  EXPECT_EQ(differences, 0);
  EXPECT_EQ(fold_case(L"SOFTWARE\\Qel\\\u00C4\u03A3"), L"software\\qel\\\u00E4\u03C3");
  ::freelocale(unicode_locale);
}

}  // namespace
}  // namespace qel::platform::detail::registry
