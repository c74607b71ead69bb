// Where a submission client sends: the base URL of a client id, from the settings when they
// override it, else from the built-in table of the deployment (CMake cache variables
// QEL_RW_URL_001 ... QEL_RW_URL_025).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/url.h"
#include "settings/paths/property_path.h"

namespace qel::rw {

// "bexal_returnwire_001" for 1: the id with at least three digits.
std::wstring ClientUrlValueName(std::uint32_t client_id);
// "wzcfg://settings/Returnwire/bexal_returnwire_001" for 1.
settings_lite::PropertyPath ClientUrlSettingPath(std::uint32_t client_id);
// The built-in URL of a client id (1, 2, 10, 22 and 25 have one), from a table cracked once,
// on first use.
std::optional<net::Url> BuiltInClientUrl(std::uint32_t client_id);

// The setting of a client id's URL, empty when it is not set. Throws the settings module's error
// when the module cannot be obtained.
std::wstring ClientUrlSetting(std::uint32_t client_id);

// The base URL of a client id: the setting when it is not empty, else the built-in table's.
// Throws qel::exceptions::error "Returnwire client {} does not have an url defined." for an id
// that has neither, and the cracking error (87) for a setting that is no URL.
net::Url GetClientUrl(std::uint32_t client_id);

}  // namespace qel::rw
