// Two summaries of the installed product: the installation-info record (identity values,
// folders, last download addresses, edition, pending-reboot markers, the hardware identifier as
// text) and the installed and running program versions packed into 32-bit numbers. Old-style
// products are read from the installer's state and ini caches, new-style ones from the in-house
// component's files and volatile flags (see installation_sources.h for where those facts come
// from).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kalvik/installation_sources.h"
#include "product/product_info.h"

namespace qel::kalvik {

struct InstallationInfo {
  std::wstring program_folder;
  std::wstring setup_folder;
  std::wstring data_folder;
  std::wstring definitions_folder;
  std::wstring persistent_data_folder;
  std::wstring browser_program_folder;
  std::wstring browser_data_folder;
  std::wstring servers_def_path;
  std::wstring install_guid;
  std::wstring persistent_guid;  // not filled for a new-style product: its files hold no source
  std::wstring machine_id;       // 16-byte hardware id as 32 hex digits; old style only
  std::wstring hardware_id;      // 32-byte hardware id as 64 hex digits
  std::wstring build_id;
  std::wstring cookie;
  std::wstring last_program_url;      // old style only
  std::wstring last_definitions_url;  // old style only
  std::int32_t pushpin_state = 0;
  std::int32_t edition = 0;
  std::int32_t real_edition = 0;
  std::vector<std::uint32_t> previous_editions;
  std::wstring subedition;
  bool reboot_pending = false;
  bool qbx_reboot_pending = false;
  bool fw_reboot_pending = false;
  bool debug = false;
  bool internal_version = false;
  bool delayed_install_needed = false;
  std::wstring psh;
  std::wstring gacid;
};

// A packed program version that could not be determined.
inline constexpr std::uint32_t kVersionNotAvailable = 0xFFFFFFFF;

// major << 24 | minor << 16 | build: the low 8 bits of major and minor, the low 16 of build;
// the fourth part is dropped.
std::uint32_t PackProgramVersion(const ProductInfoVersion& version);

// Fills `info` for the running product. Old style: false when there is no installer state (or
// a folder of the product could not be found), with only the persistent folders, the persistent
// GUID and the reboot marker of the persistent data folder filled. New style: true, or
// qel::exceptions::fatal 87 "Invalid product id!" for a product id without a code after '-'.
// Two calls must not run at the same time (the ini caches hand out shared documents).
bool GetInstallationInfo(InstallationInfo& info);

// The installed and running versions, each written only when its pointer is not null. Old
// style: the installed version is 0xFFFFFFFF unless the installer state names a "program"
// component; false without an installer state (the running version then stays untouched);
// a missing "RunningVersion" gives 0xFFFFFFFF. New style: always true, 0 for an unreadable file.
bool GetProgramVersions(std::uint32_t* installed, std::uint32_t* running);

namespace detail {
// The same for a given running product and given sources.
bool installation_info(const product::ProductInfo& running, const InstallationSources& sources, InstallationInfo& info);
bool program_versions(const product::ProductInfo& running, const InstallationSources& sources, std::uint32_t* installed,
                      std::uint32_t* running_version);
// Bytes as upper-case hexadecimal, two digits each, high nibble first.
std::wstring upper_hex(const std::uint8_t* bytes, std::size_t count);
}  // namespace detail

}  // namespace qel::kalvik
