// Property paths from any text: parsing, validity, the text and matching never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "root/text.h"
#include "settings/property_error.h"
#include "settings/property_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::wstring text;
  try {
    text = qel::root::to_wide(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  const std::size_t half = text.size() / 2;
  try {
    qel::settings::PropertyPath path(std::wstring_view(text).substr(0, half));
    qel::settings::PropertyPath other(std::wstring_view(text).substr(half));
    path.Matches(other);
    if (path.IsValid()) {
      path.GetText();
      if (other.IsValid()) other.IsMatchedBy(path);
      qel::settings::ReplaceCompanySpecificPath(path);
    }
  } catch (const qel::exceptions::property_error&) {
  }
  return 0;
}
