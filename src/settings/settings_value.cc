#include "settings/settings_value.h"

#include <string_view>

#include "root/exceptions.h"
#include "root/text.h"

namespace qel::settings_lite {
namespace {

constexpr std::int32_t invalid_datatype = 1804;

struct TextForm {
  std::wstring operator()(std::monostate) const { return none("an empty value"); }
  std::wstring operator()(bool value) const { return value ? L"1" : L"0"; }
  std::wstring operator()(std::int32_t value) const { return std::to_wstring(value); }
  std::wstring operator()(std::int64_t value) const { return std::to_wstring(value); }
  std::wstring operator()(std::uint32_t value) const { return std::to_wstring(value); }
  std::wstring operator()(std::uint64_t value) const { return std::to_wstring(value); }
  std::wstring operator()(const std::string& value) const { return root::to_wide(value); }
  std::wstring operator()(const std::wstring& value) const { return value; }
  std::wstring operator()(const StringList&) const { return none("a list of texts"); }
  std::wstring operator()(const Blob& value) const {
    const std::size_t even = value.size() & ~std::size_t{1};
    return root::from_utf16le(std::string_view(reinterpret_cast<const char*>(value.data()), even));
  }

  static std::wstring none(const char* what) {
    throw exceptions::error(invalid_datatype, "The settings value has no text form ({})", what);
  }
};

}  // namespace

Value make_uint64_value(std::uint64_t value) { return Value(value); }

Value make_string_list_value(StringList value) { return Value(std::move(value)); }

std::wstring to_wstring(const Value& value) { return std::visit(TextForm{}, value.variant()); }

}  // namespace qel::settings_lite
