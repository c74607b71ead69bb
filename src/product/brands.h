// The maker's brands and products: the brand identity table, the legacy product numbers with
// their codes, and the parsers of product identifiers ("<brand word>-<product code>").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/windef.h"

namespace qel::product {

inline constexpr std::uint32_t brand_unknown = 0;
inline constexpr std::uint32_t brand_lumiscan = 4;
inline constexpr std::uint32_t brand_placeholder = 7;

inline constexpr std::int32_t product_unrecognised = 6;
inline constexpr std::int32_t product_vantrel = 14;
inline constexpr std::int32_t product_qx = 15;

// One row of the brand identity table; the unknown brand and unfilled rows have empty texts.
struct BrandIdentity {
  const wchar_t* name;     // brand word, lower case
  const wchar_t* company;  // company folder name
  const wchar_t* short_company_name;
  const wchar_t* long_company_name;
  const wchar_t* prefix;  // three-letter prefix
  const wchar_t* capitalized_long_prefix;
  std::uint32_t legacy_brand;
  platform::GUID guid_1;
  platform::GUID guid_2;
  const wchar_t* short_product_name;
};

// The row of a brand number; numbers outside 1..7 give the unknown brand's row.
const BrandIdentity& brand_identity(std::uint32_t brand);

struct ProductCode {
  std::uint32_t product;  // legacy product number
  std::uint32_t brand;
};

// The brand (rows 1 to 6) whose word equals the text before the first '-'; 0 without '-'.
std::uint32_t get_brand_by_name(std::wstring_view product_id);
// The first brand (rows 1 to 7) whose word starts the text; 0 when none.
std::uint32_t get_brand_by_prefix(std::wstring_view text);
// Brand as get_brand_by_name; product from the whole text after the first '-' (6 when unknown).
ProductCode parse_product_id(std::wstring_view product_id);

std::wstring get_brand_company(std::uint32_t brand);
std::wstring get_brand_name(std::uint32_t brand);
// The code of a legacy product number; empty for numbers without one.
std::wstring get_product_code(std::int32_t product);
// Brand word + "-" + product code.
std::wstring make_product_id(std::uint32_t brand, std::int32_t product);

// The legacy product number named by the suffix of a product id; throws qel::exceptions::fatal
// (192) when no suffix matches.
std::int32_t legacy_product_of(std::wstring_view product_id);

// True when `suffix` is not longer than `text` and ends it (case-sensitive); "" ends anything.
bool ends_with(const std::wstring& text, const wchar_t* suffix);

}  // namespace qel::product
