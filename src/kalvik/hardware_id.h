// The machine's hardware identifier: MD5 of the system disk's serial and MD5 of the SMBIOS
// serials (32 bytes), and MD5 of those 32 bytes; computed once per process.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "kalvik/disk_serials.h"
#include "kalvik/smbios.h"
#include "qel_test_hooks.h"

namespace qel::kalvik {

// Fills the non-null outputs (16 and 32 bytes) and returns 0; the first argument is ignored.
// A machine where nothing could be read gives 32 zero bytes, and the next call tries again.
std::uint32_t GetHardwareId(std::uint32_t unused, std::uint8_t* id16, std::uint8_t* id32);

struct HardwareId {
  std::array<std::uint8_t, 32> id32{};  // disk digest, then firmware digest (zeros: no input)
  std::array<std::uint8_t, 16> id16{};  // MD5 of id32
  bool has_digest = false;              // at least one of the two digests had input
};

// The digest rules over what the sources gave.
HardwareId compute_hardware_id(const std::string& disk_majority_serial, const SmbiosSerials& smbios);

// Where the identifier's inputs come from (the machine's disks and firmware by default).
struct HardwareIdSources {
  std::function<std::uint32_t(std::uint32_t&)> system_disk_number;
  std::function<DiskSerials(std::uint32_t)> disk_serials;
  std::function<void(SmbiosSerials&)> smbios_serials;
};

#if QEL_TEST_HOOKS
namespace testing {
// Replaces the sources and forgets the cached result; an empty member keeps the default.
void set_hardware_id_sources(HardwareIdSources sources);
void restore_hardware_id_sources();
}  // namespace testing
#endif  // QEL_TEST_HOOKS

}  // namespace qel::kalvik
