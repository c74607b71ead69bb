// Private to the platform layer (and its tests): the sysfs walks behind disk_queries.h, over a
// sysfs root other than /sys when tests give one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/windef.h"

namespace qel::platform::detail {

// The names under <sysfs>/block in ascending order, without loop, ram and zram devices.
std::vector<std::string> list_disks(const std::string& sysfs);
// The listings made so far in this process (tests).
std::uint64_t disk_listings();
// The whole disk's name of a block device number, or empty.
std::string whole_disk_of(const std::string& sysfs, unsigned major, unsigned minor);
// The raw serial of a disk as GetStorageDeviceSerial reads it; 1168 when there is none.
DWORD read_storage_serial(const std::string& sysfs, const std::string& disk, std::string& serial);

}  // namespace qel::platform::detail
