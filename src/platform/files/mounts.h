// Private to the platform layer: the mounts of the process as the volumes of the Windows calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/windef.h"

namespace qel::platform::detail {

// One line of /proc/self/mountinfo. Its volume name is "\\?\Volume{<id>-<major>-<minor>-0000-
// 000000000000}\", its device name "\Device\QelVolume<id>".
struct mount_entry {
  unsigned id = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string mount_point;  // native, without a trailing '/' (except "/")
  std::wstring volume;      // the volume name, with the trailing '\'
  std::wstring device;      // the device name
};

// The table held (shared, not copied: volume look-ups ask for it a dozen times in a row).
using mount_list = std::shared_ptr<const std::vector<mount_entry>>;
mount_list read_mounts();
// A mount entry of these numbers, with its names.
mount_entry make_mount_entry(unsigned id, unsigned major, unsigned minor, std::string mount_point);

// The mount whose mount point is the longest prefix of the native absolute path.
const mount_entry* mount_of(const std::vector<mount_entry>& mounts, const std::string& path);

}  // namespace qel::platform::detail
