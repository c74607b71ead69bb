// The file name of the running product's settings ini store. A library of its own, below the
// installation information that needs the name and the settings service that needs the
// installation's folders.
#pragma once

#include <cstdint>
#include <string>

namespace qel::settings {

// "bexal5.ini" for brand 1, else "settings.ini".
const wchar_t* SettingsIniFileNameForBrand(std::uint32_t brand);

// The name for the running product's brand: computed on the first call and kept.
const std::wstring& GetSettingsIniFileName();

}  // namespace qel::settings
