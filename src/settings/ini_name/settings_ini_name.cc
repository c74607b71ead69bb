/*
 * Maps a brand number to an ini file name and keeps the running product's name in a function-local
 * static that callers share by reference.
 */
#include "settings/ini_name/settings_ini_name.h"

#include "product/product_info.h"

namespace qel::settings {

const wchar_t* SettingsIniFileNameForBrand(std::uint32_t brand) { return brand == 1 ? L"bexal5.ini" : L"settings.ini"; }

const std::wstring& GetSettingsIniFileName() {
  static const std::wstring name = SettingsIniFileNameForBrand(product::get_product_info().brand);
  return name;
}

}  // namespace qel::settings
