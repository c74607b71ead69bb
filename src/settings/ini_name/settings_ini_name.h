// The file name of the running product's settings ini store.
#pragma once

#include <string>

namespace qel::settings {

// "settings.ini" for this program; computed on the first call and kept.
const std::wstring& GetSettingsIniFileName();

}  // namespace qel::settings
