// Private to the platform layer (and its tests): the raw SMBIOS table of the "RSMB" provider
// built from the two files Linux exposes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel::platform::detail {

// The 8-byte header and the table; empty when the entry point is none of "_SM_", "_SM3_" and
// "_DMI_" or too short.
std::vector<std::uint8_t> raw_smbios_table(const std::string& entry_point, const std::string& table);

}  // namespace qel::platform::detail
