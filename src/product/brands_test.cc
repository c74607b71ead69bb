/*
 * Checks the brand table and the identifier parsers against fixed texts and numbers, with much of
 * the weight on inputs that nearly match. Well-formed ids show that names, prefixes, codes and
 * suffixes agree, and odd ones show where the lookups part. The functions under test only read
 * constant tables, so the tests share no changing state and can run in any order.
 */
#include "product/brands.h"

#include <gtest/gtest.h>

#include "root/exceptions.h"

namespace qel::product {
namespace {

TEST(Brands, RowsOfTheProgramAndThePlaceholder) {
  const BrandIdentity& own = brand_identity(4);
  EXPECT_STREQ(own.name, L"lumiscan");
  EXPECT_STREQ(own.company, L"Lumiscan");
  EXPECT_STREQ(own.short_company_name, L"Lumiscan");
  EXPECT_STREQ(own.long_company_name, L"Lumiscan");
  EXPECT_STREQ(own.prefix, L"lmq");
  EXPECT_STREQ(own.capitalized_long_prefix, L"Lumiscan");
  EXPECT_EQ(own.legacy_brand, 3u);
  EXPECT_STREQ(own.short_product_name, L"");
  const BrandIdentity& placeholder = brand_identity(7);
  EXPECT_STREQ(placeholder.company, L"PlaceholderBrandCompany");
  EXPECT_STREQ(placeholder.capitalized_long_prefix, L"PlaceholderBrandCapitalizedLongPrefix");
  EXPECT_STREQ(placeholder.short_product_name, L"PlaceholderBrandShortName");
  EXPECT_EQ(placeholder.legacy_brand, 6u);
  // 0 is the unknown brand itself, 8 is the first number past the table and 1000 lies well beyond
  // it; all three must end on row 0.
  for (std::uint32_t brand : {0u, 8u, 1000u}) {
    SCOPED_TRACE(brand);
    EXPECT_STREQ(brand_identity(brand).name, L"");
    EXPECT_EQ(brand_identity(brand).legacy_brand, 0u);
  }
  for (std::uint32_t brand = 1; brand <= 7; ++brand) EXPECT_EQ(brand_identity(brand).legacy_brand, brand - 1);
}

TEST(Brands, ParsersOfProductIds) {
  struct Case {
    const wchar_t* text;
    // by_name and parsed_brand are equal in each case because parse_product_id takes its brand
    // from get_brand_by_name. by_prefix may differ: "lumiscanner-qx" starts with brand 4's word
    // but is 0 by name.
    std::uint32_t by_name, by_prefix, product, parsed_brand;
  };
  const Case cases[] = {
      {L"lumiscan-qx", 4, 4, 15, 4},
      {L"lumiscan-vantrel", 4, 4, 14, 4},
      {L"lumiscan", 0, 4, 6, 0},      // no '-'
      {L"Lumiscan-qx", 0, 0, 15, 0},  // case-sensitive brand word
      {L"lumiscan-a-b", 4, 4, 6, 4},  // the whole rest is the code
      {L"lumiscan-qx-b", 4, 4, 6, 4},
      {L"lumiscan-", 4, 4, 6, 4},             // an empty code is no product
      {L"-qx", 0, 0, 15, 0},                  // empty rows never match an empty word
      {L"PlaceholderBrand-qx", 0, 7, 15, 0},  // row 7 only by prefix
      {L"lumiscanner-qx", 0, 4, 15, 0},
      {L"", 0, 0, 6, 0},
  };
  for (const Case& c : cases) {
    // Narrows the wide text character by character for the trace message, which works because the
    // case texts are plain ASCII.
    SCOPED_TRACE(::testing::Message() << std::string(c.text, c.text + std::wcslen(c.text)));
    EXPECT_EQ(get_brand_by_name(c.text), c.by_name);
    EXPECT_EQ(get_brand_by_prefix(c.text), c.by_prefix);
    const ProductCode code = parse_product_id(c.text);
    EXPECT_EQ(code.product, c.product);
    EXPECT_EQ(code.brand, c.parsed_brand);
  }
}

TEST(Brands, TableFunctions) {
  EXPECT_EQ(get_brand_company(4), L"Lumiscan");
  EXPECT_EQ(get_brand_name(4), L"lumiscan");
  EXPECT_EQ(get_brand_name(7), L"PlaceholderBrand");
  EXPECT_EQ(get_brand_company(0), L"");
  EXPECT_EQ(get_brand_company(99), L"");
  EXPECT_EQ(get_brand_name(2), L"");  // an unfilled row
  EXPECT_EQ(get_product_code(15), L"qx");
  EXPECT_EQ(get_product_code(14), L"vantrel");
  // 21 is the first number past the codes 0 to 20 and -1 covers the negative side; 1, 3 and 6 are
  // in range but have empty codes.
  for (std::int32_t none : {1, 3, 6, 21, 100, -1}) EXPECT_EQ(get_product_code(none), L"") << none;
  EXPECT_EQ(get_product_code(4), get_product_code(5));
  EXPECT_EQ(make_product_id(4, 15), L"lumiscan-qx");
  EXPECT_EQ(make_product_id(4, 14), L"lumiscan-vantrel");
}

TEST(Brands, LegacyProductFromSuffix) {
  EXPECT_EQ(legacy_product_of(L"lumiscan-qx"), 15);
  EXPECT_EQ(legacy_product_of(L"Lumiscan-qx"), 15);
  EXPECT_EQ(legacy_product_of(L"anything-vantrel"), 14);
  // "qx" lacks the dash that belongs to the suffix, and in "lumiscan-qxz" the suffix is not at the
  // end, so neither may match.
  for (const wchar_t* text : {L"qx", L"", L"x", L"lumiscan-qxz", L"lumiscan"}) {
    SCOPED_TRACE(::testing::Message() << std::wcslen(text));
    try {
      legacy_product_of(text);
      // Reached only when the call returns, so a missing exception fails the test.
      ADD_FAILURE() << "no fatal";
    } catch (const exceptions::fatal& e) {
      EXPECT_EQ(e.code(), 192);
      EXPECT_STREQ(e.what(), "Unable to determine legacy product enumeration from product identifier!");
    }
  }
}

TEST(Brands, EndsWith) {
  EXPECT_TRUE(ends_with(L"abc", L""));
  EXPECT_TRUE(ends_with(L"", L""));
  EXPECT_TRUE(ends_with(L"abc", L"bc"));
  EXPECT_TRUE(ends_with(L"abc", L"abc"));
  // A suffix longer than the text must give false, even though the text is the suffix's own
  // ending.
  EXPECT_FALSE(ends_with(L"abc", L"xabc"));
  EXPECT_FALSE(ends_with(L"abc", L"BC"));
  EXPECT_FALSE(ends_with(L"", L"a"));
}

}  // namespace
}  // namespace qel::product
