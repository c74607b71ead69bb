// Private to the platform layer: the mounts of the process as the volumes of the Windows calls.
#pragma once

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
};

std::vector<mount_entry> read_mounts();
std::wstring volume_name(const mount_entry& mount);  // with the trailing '\'
std::wstring device_name(const mount_entry& mount);

// The mount whose mount point is the longest prefix of the native absolute path.
const mount_entry* mount_of(const std::vector<mount_entry>& mounts, const std::string& path);

}  // namespace qel::platform::detail
