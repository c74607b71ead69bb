/*
 * Gathers what is known about the installed product: folders, identifiers, edition, reboot flags
 * and versions. The public calls pass the running product's description and the installation
 * sources to functions in detail, where vantrel_enabled chooses between two ways. The old way
 * reads the installer state, its caches and marker files; the new way works from the product id,
 * an ini file and queries per product. A missing installer state is reported as false, whereas a
 * malformed product id on the new way is thrown as an exception. On the old way later steps
 * overwrite some fields set earlier, so their order matters.
 */
#include "kalvik/installation_info.h"

#include <fmt/format.h>

#include <array>
#include <exception>

#include "kalvik/hardware_id.h"
#include "kalvik/paths.h"
#include "kalvik/vantrel.h"
#include "platform/fileapi.h"
#include "product/brands.h"
#include "root/exceptions.h"
#include "root/ini.h"
#include "root/known_folders.h"
#include "root/paths.h"
#include "root/registry.h"
#include "root/text.h"
#include "settings/ini_name/settings_ini_name.h"

namespace qel::kalvik {
namespace {

namespace p = qel::platform;

// A file, not a folder, named `name` in `folder`. An unknown folder has no markers (a bare
// name would be looked up in the working folder).
bool marker_file_exists(const std::wstring& folder, const wchar_t* name) {
  return !folder.empty() && detail::is_existing_file(JoinPath(folder, name));
}

// Both texts empty when the identifier cannot be had.
void fill_hardware_ids(std::wstring* machine_id, std::wstring& hardware_id) {
  std::array<std::uint8_t, 16> id16{};
  std::array<std::uint8_t, 32> id32{};
  // A machine where nothing could be read still returns 0 here, so hardware_id then becomes 64 '0'
  // characters and not an empty text.
  if (GetHardwareId(0, id16.data(), id32.data()) != 0) {
    if (machine_id) machine_id->clear();
    hardware_id.clear();
    return;
  }
  if (machine_id) *machine_id = detail::upper_hex(id16.data(), id16.size());
  hardware_id = detail::upper_hex(id32.data(), id32.size());
}

// Old-style steps that need no installer state; false when a folder cannot be found.
bool fill_persistent_folders(const product::ProductInfo& running, InstallationInfo& info) {
  // A lookup that throws becomes false, so the caller can still report what it has. Folders
  // assigned before the failing step keep their new values.
  try {
    info.data_folder = detail::compute_data_directory(running, running.product_id, running.module_id);
    info.persistent_data_folder = detail::persistent_data_directory(running);
    info.browser_data_folder = JoinPath(detail::company_data_directory(running), L"DUZivovev");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Prefers the version text from the caches. Otherwise the state's number is written as upper-case
// hexadecimal padded to eight digits: 0x1234 gives the folder "00001234".
std::wstring definitions_folder(const InstallerStateFacts& state, const InstallerCacheFacts& caches) {
  std::wstring version = caches.definitions_latest;
  if (version.empty()) version = root::to_wide(fmt::format("{:08X}", state.definitions_version));
  return files::combine_path(files::combine_path(state.program_folder, L"defs"), version);
}

void fill_from_state(const InstallerStateFacts& state, InstallationInfo& info) {
  info.program_folder = state.program_folder;
  info.setup_folder = state.setup_folder;
  // Replaces the folder that fill_persistent_folders worked out from the running product.
  info.data_folder = state.data_folder;
  info.browser_program_folder = state.browser_program_folder;
  info.install_guid = state.guid;
  info.build_id = state.build_id;
  info.cookie = state.cookie;
  info.psh = state.psh;
  info.gacid = state.gacid;
  info.previous_editions = state.previous_editions;
  info.edition = state.edition;
  // -1 means the state names no separate real edition: edition 5 with real edition -1 gives 5 for
  // both.
  info.real_edition = state.real_edition == -1 ? state.edition : state.real_edition;
  info.subedition = state.subedition;
  info.debug = state.debug;
  info.delayed_install_needed = state.delayed_install_needed;
}

void fill_from_caches(const InstallerStateFacts& state, const InstallerCacheFacts& caches, InstallationInfo& info) {
  info.servers_def_path = caches.servers_def_path;
  // The comparison is exact, so "internal" in lower case does not count.
  info.internal_version = caches.version_type == L"Internal";
  info.definitions_folder = definitions_folder(state, caches);
  info.pushpin_state = caches.pushpin_state;
  info.last_program_url = caches.last_program_url;
  info.last_definitions_url = caches.last_definitions_url;
}

// Works in two stages. The GUID, the persistent folders and a first reboot flag are filled even
// without an installer state; everything else needs the state.
bool old_style_info(const product::ProductInfo& running, const InstallationSources& sources, InstallationInfo& info) {
  const InstallerStateFacts state = sources.installer_state();
  const bool folders_found = fill_persistent_folders(running, info);
  info.persistent_guid = state.persistent_guid;
  info.reboot_pending = marker_file_exists(info.persistent_data_folder, L"Reboot.txt");
  // The caches and the hardware identifier are not asked for on this early return, and the edition
  // fields keep the -1 set by installation_info.
  if (!state.ok || !folders_found) return false;

  fill_from_state(state, info);
  fill_from_caches(state, sources.installer_caches(), info);
  fill_hardware_ids(&info.machine_id, info.hardware_id);
  // The setup folder decides about the markers once there is an installer state.
  info.reboot_pending = marker_file_exists(info.setup_folder, L"Reboot.txt");
  info.qbx_reboot_pending = marker_file_exists(info.setup_folder, L"QbxReboot.txt");
  info.fw_reboot_pending = marker_file_exists(info.setup_folder, L"FwReboot.txt");
  return true;
}

// The code after the first '-' of a new-style product id.
std::wstring product_code_of(const std::wstring& product_id) {
  const std::size_t dash = product_id.find(L'-');
  // A missing dash and a dash at the very end are both refused, so the returned code is never
  // empty. Only the first dash splits: "AB-12-3" gives "12-3".
  if (dash == std::wstring::npos || dash + 1 == product_id.size()) throw exceptions::fatal(87, "Invalid product id!");
  return product_id.substr(dash + 1);
}

// False when the settings file cannot be loaded or has no Common section; a missing value counts
// as 0, which is also off.
bool debug_logging_on(const product::ProductInfo& running) {
  const std::wstring ini_path = JoinPath(detail::compute_data_directory(running, running.product_id, running.module_id),
                                         settings::GetSettingsIniFileName().c_str());
  ini::IniFile settings_ini;
  if (!settings_ini.Load(ini_path)) return false;
  const ini::IniFile::Node* common = ini::IniFile::Node::find_section(settings_ini.root, L"Common", L".");
  return common != nullptr && ini::get_int_value(*common, L"DebugLogging", 0) != 0;
}

bool new_style_info(const product::ProductInfo& running, const InstallationSources& sources, InstallationInfo& info) {
  const std::wstring& id = running.product_id;
  // Parsed first, so a malformed id throws before this function has set any field.
  const std::wstring code = product_code_of(id);
  info.data_folder = product::detail::predefined_data_dir(running, id, code);
  info.persistent_data_folder = detail::persistent_data_directory(running);
  info.program_folder = product::detail::product_install_dir(running, id);
  // The reboot state comes from a flag kept for the product id, not from marker files as in
  // old_style_info.
  info.reboot_pending = sources.volatile_flag_set(id);
  // Definitions are a product of their own here, with their own id, so their folder is found like
  // a program folder.
  info.definitions_folder = product::detail::product_install_dir(running, sources.definitions_product_id());

  // One ini file serves the four reads below; the section is named by the full product id, not by
  // the code after the dash.
  const std::wstring vantrel_ini = product::detail::vantrel_ini_path(running, id);
  info.install_guid = ini::read_string(vantrel_ini, id, L"install_guid", L"");
  info.cookie = ini::read_string(vantrel_ini, id, L"cookie", L"");
  info.psh = ini::read_string(vantrel_ini, id, L"psh", L"");
  info.gacid = ini::read_string(vantrel_ini, id, L"gacid", L"");
  info.debug = debug_logging_on(running);

  info.edition = sources.product_edition(id);
  // The new way has no separate real edition, so both fields carry the same number.
  info.real_edition = info.edition;
  info.subedition = sources.product_subedition(id);
  // Null leaves machine_id as the caller passed it; only the 64-digit text is produced on this
  // way.
  fill_hardware_ids(nullptr, info.hardware_id);

  info.setup_folder = info.program_folder;
  info.servers_def_path = info.program_folder;
  info.internal_version = true;
  info.previous_editions.clear();
  info.pushpin_state = 0;
  info.qbx_reboot_pending = info.fw_reboot_pending = info.delayed_install_needed = false;
  return true;
}

// "RunningVersion" of the product key's "Volatile" sub-key, or 0xFFFFFFFF.
std::uint32_t registered_running_version(const product::ProductInfo& running) {
  const std::wstring key =
      detail::compute_product_registry_key(running, running.product_id, running.module_id) + L"\\Volatile";
  std::uint32_t version = kVersionNotAvailable;
  // The constant is returned directly, so the result does not depend on what a failed read did to
  // the variable.
  if (!registry::try_get_dword(registry::key_location(p::HKEY_LOCAL_MACHINE, key), L"RunningVersion", version))
    return kVersionNotAvailable;
  return version;
}

}  // namespace

// Major goes to the top byte, minor to the next and build to the low 16 bits: 4.2.1234 gives
// 0x040204D2. Larger parts are cut, not clamped, so build 65537 is packed as 1.
std::uint32_t PackProgramVersion(const ProductInfoVersion& version) {
  return (version.major & 0xFF) << 24 | (version.minor & 0xFF) << 16 | (version.build & 0xFFFF);
}

bool GetInstallationInfo(InstallationInfo& info) {
  return detail::installation_info(product::get_product_info(), installation_sources(), info);
}

bool GetProgramVersions(std::uint32_t* installed, std::uint32_t* running) {
  return detail::program_versions(product::get_product_info(), installation_sources(), installed, running);
}

namespace detail {

// Writes two digits for each byte, high half first and with leading zeros kept: bytes 0x0A 0xF3
// give "0AF3".
std::wstring upper_hex(const std::uint8_t* bytes, std::size_t count) {
  static constexpr wchar_t digits[] = L"0123456789ABCDEF";
  std::wstring text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
  }
  return text;
}

bool installation_info(const product::ProductInfo& running, const InstallationSources& sources,
                       InstallationInfo& info) {
  // Reset before either way runs, because both can end early; -1 then stands for an unknown
  // edition. Fields not listed here keep the caller's values until a step sets them.
  info.pushpin_state = 0;
  info.edition = info.real_edition = -1;
  info.subedition.clear();
  info.reboot_pending = info.qbx_reboot_pending = info.fw_reboot_pending = false;
  info.debug = info.internal_version = info.delayed_install_needed = false;
  return running.vantrel_enabled ? new_style_info(running, sources, info) : old_style_info(running, sources, info);
}

// Either output may be null, and its source is then not asked. On the new way the result is true;
// on the old way it is false without an installer state, and running_version is then left
// untouched.
bool program_versions(const product::ProductInfo& running, const InstallationSources& sources, std::uint32_t* installed,
                      std::uint32_t* running_version) {
  if (running.vantrel_enabled) {
    if (installed)
      *installed = PackProgramVersion(
          sources.installed_product_version(product::detail::vantrel_common_files_dir(running, running.product_id)));
    if (running_version) *running_version = PackProgramVersion(sources.running_product_version(running.product_id));
    return true;
  }
  // Set before the state is checked, so a false return still leaves a defined value. It also stays
  // when the state is good but holds no program version, and the result is then true.
  if (installed) *installed = kVersionNotAvailable;
  const InstallerStateFacts state = sources.installer_state();
  if (!state.ok) return false;
  if (installed && state.program_version) *installed = *state.program_version;
  if (running_version) *running_version = registered_running_version(running);
  return true;
}

}  // namespace detail
}  // namespace qel::kalvik
