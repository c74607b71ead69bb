// Where a submission client sends: the base URL of a client id, from the settings when they
// override it, else from the built-in table of the deployment (CMake cache variables
// QEL_RW_URL_001 ... QEL_RW_URL_025).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "settings/property_path.h"

namespace qel::rw {

// "bexal_returnwire_001" for 1: the id with at least three digits.
std::wstring ClientUrlValueName(std::uint32_t client_id);
// "wzcfg://settings/Returnwire/bexal_returnwire_001" for 1.
settings_lite::PropertyPath ClientUrlSettingPath(std::uint32_t client_id);
// The built-in URL text of a client id (1, 2, 10, 22 and 25 have one).
std::optional<std::wstring> BuiltInClientUrlText(std::uint32_t client_id);

// The URL text of a client id: a non-empty setting, else the built-in one. Throws
// qel::exceptions::error "Returnwire client {} does not have an url defined." for an id that
// has neither; the settings module's error when it cannot be obtained.
std::wstring ClientUrlText(std::uint32_t client_id);

}  // namespace qel::rw
