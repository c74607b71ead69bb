/*
 * Hands out one shared name for the settings ini file.
 */
#include "settings/settings_ini_name.h"

namespace qel::settings {

const std::wstring& GetSettingsIniFileName() {
  static const std::wstring name = L"settings.ini";
  return name;
}

}  // namespace qel::settings
