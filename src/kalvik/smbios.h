// Serial numbers and identifiers of the SMBIOS firmware table, as the hardware identifier
// digests them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace qel::kalvik {

// Texts are trimmed of surrounding white space; a field stays empty when its structure, its
// string or the table version is missing.
struct SmbiosSerials {
  std::uint32_t status = 0;                    // 0: a table of version 2.0 or later; else a Windows error
  std::string system_serial;                   // "SystemInformationSN"
  std::array<std::uint8_t, 16> system_uuid{};  // "SystemUUID", version 2.1 or later
  std::string board_serial;                    // "BoardInformationSN"
  std::string board_tag;                       // "BoardInformationTAG"
  std::string enclosure_serial;                // "EnclosureInformatonSN"
  std::string enclosure_tag;                   // "EnclosureInformatonTAG"
  std::array<std::uint8_t, 8> processor_id{};  // "ProcessorID"
  std::string processor_serial;                // "ProcessorSN", 2.3 or later
  std::string processor_tag;                   // "ProcessorTAG", 2.3 or later
  std::string memory_part_numbers;             // "MemoryPN", every memory device, 2.3 or later
  std::string memory_serials;                  // "MemorySN"
  std::string memory_tags;                     // "MemoryTAG"
  std::string battery_serial;                  // "BatterySN", 2.1 or later
  std::string power_supply_part_number;        // "PowerSupplyPN", 2.3 or later
  std::string power_supply_serial;             // "PowerSupplySN"
  std::string power_supply_tag;                // "PowerSupplyTAG"
};

// Parses a raw firmware table of the "RSMB" provider: {calling method, major, minor, DMI
// revision, u32 table length} followed by the structure table. Status 1816 for a major
// version below 2, 13 when the bytes are shorter than the header.
SmbiosSerials parse_smbios_table(std::span<const std::uint8_t> raw);

// The machine's table through GetSystemFirmwareTable("RSMB"); status 1168 when there is none.
void ReadSmbiosSerials(SmbiosSerials& record);

}  // namespace qel::kalvik
