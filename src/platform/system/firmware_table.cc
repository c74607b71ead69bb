/*
 * Serves the raw SMBIOS table in the layout Windows callers expect: an 8-byte header followed by
 * the table. The kernel's entry point file supplies only the version for that header, and the
 * table file is copied unchanged. Both files are read again on each call, and failures return 0
 * with the last error set.
 */
#include "platform/system/firmware_table.h"

#include <cstring>

#include "platform/detail/posix.h"
#include "platform/process/procfs.h"
#include "platform/sysinfoapi.h"

namespace qel::platform {
namespace {

constexpr DWORD kRawSmbiosProvider = 0x52534D42;  // 'RSMB'
constexpr const char* kEntryPoint = "/sys/firmware/dmi/tables/smbios_entry_point";
constexpr const char* kTable = "/sys/firmware/dmi/tables/DMI";

struct smbios_version {
  std::uint8_t major, minor, revision;
};

bool version_of(const std::string& entry, smbios_version& version) {
  // Does no bounds check, so each branch tests the size before it reads.
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(entry[at]); };
  if (entry.size() >= 0x18 && entry.compare(0, 5, "_SM3_") == 0) {
    version = {byte(7), byte(8), byte(9)};
    return true;
  }
  if (entry.size() >= 0x1F && entry.compare(0, 4, "_SM_") == 0) {
    version = {byte(6), byte(7), byte(0x1E)};
    return true;
  }
  if (entry.size() >= 0x0F && entry.compare(0, 5, "_DMI_") == 0) {  // BCD revision only
    // The high half is the major and the low half the minor: 0x21 gives 2 and 1.
    version = {static_cast<std::uint8_t>(byte(0x0E) >> 4), static_cast<std::uint8_t>(byte(0x0E) & 0x0F), byte(0x0E)};
    return true;
  }
  return false;
}

}  // namespace

namespace detail {

std::vector<std::uint8_t> raw_smbios_table(const std::string& entry_point, const std::string& table) {
  smbios_version version{};
  if (!version_of(entry_point, version)) return {};
  std::vector<std::uint8_t> raw(8 + table.size());
  raw[0] = 0;  // calling method
  raw[1] = version.major;
  raw[2] = version.minor;
  raw[3] = version.revision;
  const auto length = static_cast<std::uint32_t>(table.size());
  // Little-endian whatever the host's byte order: a length of 6 is stored as 06 00 00 00.
  for (int i = 0; i < 4; ++i) raw[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  std::memcpy(raw.data() + 8, table.data(), table.size());
  return raw;
}

}  // namespace detail

UINT GetSystemFirmwareTable(DWORD provider, DWORD, void* buffer, DWORD size) {
  if (provider != kRawSmbiosProvider) return detail::fail_with(ERROR_INVALID_PARAMETER), 0;
  const auto entry_point = detail::read_whole_file(kEntryPoint);
  const auto table = entry_point ? detail::read_whole_file(kTable) : std::nullopt;
  if (!entry_point || !table) return detail::fail_with(ERROR_NOT_FOUND), 0;
  const auto raw = detail::raw_smbios_table(*entry_point, *table);
  // Files that exist but have an unknown or short entry point count as no table.
  if (raw.empty()) return detail::fail_with(ERROR_NOT_FOUND), 0;
  // With a null or too small buffer nothing is copied and no error is set; the returned size tells
  // the caller how much to allocate.
  if (buffer != nullptr && raw.size() <= size) std::memcpy(buffer, raw.data(), raw.size());
  return static_cast<UINT>(raw.size());
}

}  // namespace qel::platform
