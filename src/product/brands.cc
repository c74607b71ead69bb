/*
 * Turns product identifiers into brand and product numbers and back, using two constant tables
 * indexed by those numbers. The parsers compare parts of the text with table words and return the
 * index of the match, which brand_identity turns into a row. Empty entries stand for brands or
 * products without a word, so the searches of both tables skip them. The suffix lookup is
 * separate: it ignores the brand and throws where the parsers return a fallback number.
 */
#include "product/brands.h"

#include <array>
#include <iterator>

#include "root/exceptions.h"

namespace qel::product {
namespace {

constexpr platform::GUID kNoGuid{};

// Rows 1, 2, 3, 5 and 6 are the maker's other brands; this program runs as brand 4 and needs
// none of their texts, so they stay empty (and an empty word never matches a product id).
constexpr BrandIdentity empty_row(std::uint32_t legacy_brand) {
  return {L"", L"", L"", L"", L"", L"", legacy_brand, kNoGuid, kNoGuid, L""};
}

// The brand number is the index here, so the order of the rows must not change. For rows 1 to 7
// the legacy number is the index less one (brand 4 has 3), and row 0 repeats 0.
constexpr std::array<BrandIdentity, 8> kBrands{{
    {L"", L"", L"", L"", L"", L"", 0, kNoGuid, kNoGuid, L""},
    empty_row(0),
    empty_row(1),
    empty_row(2),
    {L"lumiscan", L"Lumiscan", L"Lumiscan", L"Lumiscan", L"lmq", L"Lumiscan", 3, kNoGuid, kNoGuid, L""},
    empty_row(4),
    empty_row(5),
    {L"PlaceholderBrand", L"PlaceholderBrandCompany", L"PlaceholderBrandShortCompanyName",
     L"PlaceholderBrandLongCompanyName", L"PlaceholderBrandPrefix", L"PlaceholderBrandCapitalizedLongPrefix", 6,
     kNoGuid, kNoGuid, L"PlaceholderBrandShortName"},
}};

// Codes of the legacy product numbers 0..20. Only the two products of this program's world
// are filled; the maker's other products are unknown here and have no code.
constexpr std::array<const wchar_t*, 21> kProductCodes{
    L"", L"", L"", L"", L"", L"", L"", L"", L"", L"", L"", L"", L"", L"", L"vantrel", L"qx", L"", L"", L"", L"", L"",
};

struct Suffix {
  const wchar_t* text;
  std::int32_t product;
};
constexpr Suffix kSuffixes[] = {{L"-qx", product_qx}, {L"-vantrel", product_vantrel}};

bool is_empty(const wchar_t* text) { return text == nullptr || *text == L'\0'; }

}  // namespace

const BrandIdentity& brand_identity(std::uint32_t brand) {
  return brand < kBrands.size() ? kBrands[brand] : kBrands[brand_unknown];
}

std::uint32_t get_brand_by_name(std::wstring_view product_id) {
  const auto dash = product_id.find(L'-');
  if (dash == std::wstring_view::npos) return brand_unknown;
  const std::wstring_view word = product_id.substr(0, dash);
  for (std::uint32_t brand = 1; brand <= 6; ++brand) {
    const wchar_t* name = kBrands[brand].name;
    // Without the emptiness test, "-qx" would give an empty word equal to unfilled row 1 and come
    // back as brand 1.
    if (!is_empty(name) && word == name) return brand;
  }
  return brand_unknown;
}

std::uint32_t get_brand_by_prefix(std::wstring_view text) {
  for (std::uint32_t brand = 1; brand <= 7; ++brand) {
    const wchar_t* name = kBrands[brand].name;
    // Any text starts with an empty word, so without the skip brand 1 would win for every input.
    if (!is_empty(name) && text.starts_with(name)) return brand;
  }
  return brand_unknown;
}

ProductCode parse_product_id(std::wstring_view product_id) {
  // Brand and product are found independently: "Lumiscan-qx" has brand 0 but still gets product
  // 15.
  ProductCode code{static_cast<std::uint32_t>(product_unrecognised), get_brand_by_name(product_id)};
  const auto dash = product_id.find(L'-');
  if (dash == std::wstring_view::npos) return code;
  const std::wstring_view rest = product_id.substr(dash + 1);
  for (std::size_t product = 0; product < kProductCodes.size(); ++product) {
    if (!is_empty(kProductCodes[product]) && rest == kProductCodes[product]) {
      code.product = static_cast<std::uint32_t>(product);
      break;
    }
  }
  return code;
}

std::wstring get_brand_company(std::uint32_t brand) { return brand_identity(brand).company; }

std::wstring get_brand_name(std::uint32_t brand) { return brand_identity(brand).name; }

std::wstring get_product_code(std::int32_t product) {
  if (product < 0 || static_cast<std::size_t>(product) >= kProductCodes.size()) return {};
  return kProductCodes[static_cast<std::size_t>(product)];
}

std::wstring make_product_id(std::uint32_t brand, std::int32_t product) {
  return get_brand_name(brand) + L"-" + get_product_code(product);
}

// Only the end of the text counts, unlike in parse_product_id: "a-b-qx" gives 15 here, while the
// parser compares "b-qx" with the codes and gives 6.
std::int32_t legacy_product_of(std::wstring_view product_id) {
  const std::wstring text(product_id);
  for (const Suffix& suffix : kSuffixes)
    if (ends_with(text, suffix.text)) return suffix.product;
  throw exceptions::fatal(192, "Unable to determine legacy product enumeration from product identifier!");
}

bool ends_with(const std::wstring& text, const wchar_t* suffix) {
  // A null suffix is replaced by the empty one, since a view must not be built from a null
  // pointer; the result is then true.
  return std::wstring_view(text).ends_with(suffix != nullptr ? suffix : L"");
}

}  // namespace qel::product
