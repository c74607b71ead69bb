// The system disk's serial number as four reading methods see it, and the rules that turn
// their raw answers into one serial.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qel::kalvik {

// "DiskSN1" .. "DiskSN4"; each empty when its method failed.
struct DiskSerials {
  std::string sn[4];
};

// The device number of the disk holding the system folder: 0 and the number, or the first
// Windows error met.
std::uint32_t GetSystemDiskNumber(std::uint32_t& number);

// The readers return 0 and the trimmed serial, or their Windows error (serial left empty).
std::uint32_t GetDiskSerialByStorageQuery(std::uint32_t disk, std::string& serial);
std::uint32_t GetDiskSerialBySmart(std::uint32_t disk, std::string& serial);
std::uint32_t GetDiskSerialBySmartPlain(std::uint32_t disk, std::string& serial);
std::uint32_t GetDiskSerialByScsiMiniport(std::uint32_t disk, std::string& serial);

// Reads all four in order; their errors are ignored.
DiskSerials ReadDiskSerials(std::uint32_t disk);

// The serial of 512 bytes of ATA IDENTIFY data: words 10 to 19 with the two bytes of each word
// swapped, cut at the first NUL and trimmed.
std::string serial_of_identify(std::span<const std::uint8_t, 512> identify);

// Decodes a storage-descriptor serial as older systems report it: hexadecimal pairs if the
// whole text reads so, characters swapped pairwise, trimmed.
std::string FlipAndCodifySerial(std::string_view raw);

// The serial most methods agree on (the earlier on equal counts); empty when none.
std::string GetDiskMajoritySerial(const DiskSerials& serials);

// Surrounding white space removed (space, tab, CR, LF, VT, FF).
std::string trim_white_space(std::string_view text);

}  // namespace qel::kalvik
