/*
 * Gathers a submitter's identity from the installation, the hardware id query, the settings module
 * and the running program version. Each source has a helper that turns an exception or an error
 * result into a fallback value, so one failed source does not stop the others. InitBexalIdentity
 * runs them in turn on a local object and moves it to the caller at the end.
 */
#include "rw/identity.h"

#include <array>
#include <exception>
#include <optional>
#include <utility>

#include "kalvik/hardware_id.h"
#include "kalvik/installation_info.h"
#include "log/log_client.h"
#include "root/text.h"
#include "settings/settings_interface.h"

namespace qel::rw {
namespace {

#define QEL_SITE QEL_LOG_SITE("rw", "AF848733")

// Counted in wide characters including the terminator, so a setting of up to 260 characters fits.
constexpr std::size_t kSettingCapacity = 261;

// Any failure of the installation queries counts as "not available": the identity goes on
// without it rather than failing the submission.
std::optional<kalvik::InstallationInfo> installation_info() {
  try {
    kalvik::InstallationInfo info;
    // A false result is not logged here; the caller warns for it and for an exception alike.
    if (kalvik::GetInstallationInfo(info)) return info;
  } catch (const std::exception& e) {
    log::LogException(log::level::debug, QEL_SITE, e, "Installation info query failed");
  }
  return std::nullopt;
}

std::optional<std::uint32_t> running_program_version() {
  try {
    std::uint32_t running = 0;
    if (kalvik::GetProgramVersions(nullptr, &running)) return running;
  } catch (const std::exception& e) {
    log::LogException(log::level::debug, QEL_SITE, e, "Program version query failed");
  }
  return std::nullopt;
}

// A failure leaves the 32 zero bytes, which are sent as they are.
void fill_hardware_id(ClientIdentity& identity) {
  identity.hardwareId.assign(32, 0);
  // The query writes to a separate buffer, so one that fails halfway cannot leave partial bytes in
  // the identity.
  std::vector<std::uint8_t> id(32, 0);
  std::uint32_t code = 0;
  try {
    code = kalvik::GetHardwareId(0, nullptr, id.data());
  } catch (const std::exception& e) {
    log::LogException(log::level::debug, QEL_SITE, e, "Hardware id query failed");
    // An exception carries no code, so all bits set takes its place and the check below handles
    // both kinds of failure.
    code = 0xFFFFFFFF;
  }
  if (code != 0) {
    log::ErrorStream(QEL_SITE) << "GetHardwareId failed, code: " << code;
    return;
  }
  identity.hardwareId = std::move(id);
}

// The text of one setting, or nothing after a logged warning.
std::optional<std::wstring> read_setting(settings::ISettingsModule& module, const wchar_t* path) {
  std::array<wchar_t, kSettingCapacity> buffer{};
  const std::uint32_t code = module.GetProperty(path, buffer.data(), buffer.size());
  if (code != 0) {
    log::Stream(log::level::warning, QEL_SITE)
        << "Couldn't get setting '" << root::to_narrow(std::wstring_view(path)) << "', failed with error code " << code;
    return std::nullopt;
  }
  // Ends the text inside the buffer even if all 261 elements were filled; the last character is
  // then lost.
  buffer.back() = L'\0';
  return std::wstring(buffer.data());
}

std::uint32_t app_type_of(const std::wstring& version_type) {
  // The comparison is exact: "beta" or "Internal " with a trailing blank gives 0.
  if (version_type == L"Beta") return 1;
  if (version_type == L"Internal") return 2;
  return 0;
}

settings::ISettingsModule* settings_module() {
  try {
    settings::SettingsModuleInterface accessor;
    return accessor.IsAvailable() ? accessor.Get() : nullptr;
  } catch (const std::exception& e) {
    log::LogException(log::level::warning, QEL_SITE, e, "Settings module is not available");
    return nullptr;
  }
}

void fill_from_settings(ClientIdentity& identity) {
  settings::ISettingsModule* module = settings_module();
  // Without the module the account fields stay empty, appType stays 0 and the info line below is
  // not written.
  if (module == nullptr) return;
  if (auto uid = read_setting(*module, L"wzcfg://settings/Common/AccountUID"))
    identity.accountUid = root::to_narrow(*uid);
  if (auto user = read_setting(*module, L"wzcfg://settings/Common/AccountUserID"))
    identity.accountUserId = root::to_narrow(*user);
  const std::wstring version_type = read_setting(*module, L"wzdef://config/Common/VersionType").value_or(L"");
  identity.appType = app_type_of(version_type);
  log::Stream(log::level::info, QEL_SITE) << "Setting appType to " << identity.appType << " ('"
                                          << root::to_narrow(version_type) << "' was found in config.def)";
}

}  // namespace

// The caller's object is written only by the final move, so it keeps its old content if anything
// throws before that.
void InitBexalIdentity(ClientIdentity& identity, std::string guid) {
  ClientIdentity result;
  const std::optional<kalvik::InstallationInfo> info = installation_info();
  if (!info) log::Stream(log::level::warning, QEL_SITE) << "Couldn't get installation info.";

  if (!guid.empty())
    result.guid = std::move(guid);
  else if (info)
    result.guid = root::to_narrow(info->install_guid);
  result.edition = info ? static_cast<std::uint32_t>(info->edition) : 0;
  fill_hardware_id(result);
  fill_from_settings(result);

  if (const std::optional<std::uint32_t> version = running_program_version()) {
    result.programVersion = *version;
  } else {
    log::Stream(log::level::warning, QEL_SITE) << "InitBexalIdentity was not able to get running program version";
    result.programVersion = 0xFFFFFFFF;
  }
  identity = std::move(result);
}

}  // namespace qel::rw
