/*
 * Changes the defaults folder in a loaded configuration object, then stores it.
 */
#include "app/store_folders.h"

#include "settings/settings_config.h"

namespace qel::bugreport {

void SetDefStoreFolder(const std::wstring& folder) {
  settings::SettingsConfig config = settings::SettingsConfig::Load(settings::SettingsConfig::kStorePaths);
  config.StorePathDef = folder;
  // Until this call, only the local object holds the new folder.
  config.StorePaths();
}

}  // namespace qel::bugreport
