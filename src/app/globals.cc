/*
 * Holds the option values shared across the process and fills in what the command line left out.
 * Empty strings and lists and the value -1 mean "not given", and such fields are looked up in the
 * installation or the settings module. CompleteFromInstallation() does this for paths, product and
 * version in one pass, while the hardware id and reporting fraction are resolved on first request
 * and then kept. Most failed lookups are logged and replaced by a fallback, so a damaged
 * installation need not stop the run.
 */
#include "app/globals.h"

#include <exception>

#include "app/format_printf.h"
#include "kalvik/hardware_id.h"
#include "kalvik/log_folder.h"
#include "kalvik/paths.h"
#include "lifetime/longevities.h"
#include "lifetime/singleton.h"
#include "log/log_client.h"
#include "product/product_info.h"
#include "root/exceptions.h"
#include "root/files.h"
#include "root/known_folders.h"
#include "root/paths.h"
#include "settings/settings_interface.h"

namespace qel::bugreport {
namespace {

#define QEL_SITE QEL_LOG_SITE("bug_report", "BCBC1994")

// Turns a failed lookup into a logged error and an empty string, which both callers test for.
std::wstring product_log_folder_or_empty() {
  try {
    return kalvik::GetProductLogDirectory();
  } catch (const std::exception& e) {
    log::LogException(log::level::error, QEL_SITE, e,
                      "Failed to retrieve data directory that was not provided through command-line");
    return {};
  }
}

// The settings module, made available on first use; null when it is not there.
settings::ISettingsModule* settings_module() {
  settings::SettingsModuleInterface accessor;
  return accessor.IsAvailable() ? accessor.Get() : nullptr;
}

std::string own_file_version() {
  const files::FileVersion v = files::get_file_version(files::get_module_path());
  if (v == files::FileVersion{}) throw exceptions::error("Unable to get version information!");
  return FormatPrintf("%hu.%hu.%hu.%hu", v.major, v.minor, v.build, v.revision);
}

}  // namespace

Globals& Globals::Instance() {
  using singleton =
      lifetime::basic_singleton<Globals, lifetime::const_longevity_traits<lifetime::longevity::application_options>>;
  return singleton::instance();
}

void Globals::CompleteFromInstallation() {
  if (path.empty()) {
    // The folder ends in "Logs" or "log", so it is empty only after an error, which leaves the
    // list empty; an empty entry would make the dump search (and its deletions after submit)
    // work in the current directory.
    std::wstring folder = product_log_folder_or_empty();
    if (!folder.empty()) path.push_back(std::move(folder));
  }
  // Runs after the path step so that path.front() can stand in: if the folder lookup fails but
  // --path was given, logs go to the first of those paths.
  if (logpath.empty()) {
    logpath = product_log_folder_or_empty();
    if (logpath.empty() && !path.empty()) logpath = path.front();
  }
  if (programpath.empty()) {
    try {
      programpath = kalvik::GetProgramDirectory();
    } catch (const std::exception& e) {
      log::LogException(log::level::notice, QEL_SITE, e,
                        "Failed to retrieve program directory that was not provided through command-line");
    }
  }
  if (datapath.empty()) {
    try {
      datapath = files::get_parent_directory(kalvik::GetPersistentDataDirectory());
    } catch (const std::exception& e) {
      log::LogException(log::level::notice, QEL_SITE, e, "Failed to retrieve persistent log directory from registry");
    }
  }
  // Needs programpath settled first, because the default is its Setup subfolder.
  if (configpath.empty()) configpath = kalvik::JoinPath(programpath, L"Setup");
  if (product == -1) {
    // A failed read leaves -1.
    if (settings::ISettingsModule* module = settings_module())
      module->GetProperty(L"wzdef://config/common/ProductId", product);
  }
  if (version.empty()) {
    try {
      version = own_file_version();
    } catch (const std::exception& e) {
      log::LogErrorException(QEL_SITE, e);
      version = "0.0.0.0";
    }
  }
}

const std::vector<std::uint8_t>& Globals::HardwareId() {
  if (hardwareId.empty()) {
    // The buffer is sized before the call, which writes through the raw pointer. After a failure
    // it is no longer empty, so later calls return it without asking again.
    hardwareId.assign(32, 0);
    if (const std::uint32_t code = kalvik::GetHardwareId(0, nullptr, hardwareId.data()); code != 0)
      log::ErrorStream(QEL_SITE) << "GetHardwareId failed, code: " << code;
  }
  return hardwareId;
}

std::int32_t Globals::GetReportingFraction(PackageType type) {
  if (fraction >= 0) return fraction;
  // Stored before the lookup so that a failed read leaves 1 behind. Being no longer negative, it
  // also settles the answer for later calls, whatever their type.
  fraction = 1;
  if (type == PackageType::Submits) return 1;
  if (static_cast<std::uint32_t>(type) > static_cast<std::uint32_t>(PackageType::Submits)) {
    log::ErrorStream(QEL_SITE) << "Reporting fraction was requested for an unsupported submit type";
    return 1;
  }
  settings::ISettingsModule* module = settings_module();
  if (module == nullptr) {
    log::Stream(log::level::warning, QEL_SITE)
        << "Warning: settings module cannot be loaded, defaulting to reporting fraction " << 1;
    return 1;
  }
  if (module->GetProperty(L"wzdef://config/Common/DumpReporting", fraction) != 0) {
    log::Stream(log::level::warning, QEL_SITE)
        << "Dump reporting fraction cannot be loaded from config.def, defaulting to: " << fraction;
  }
  return fraction;
}

#if QEL_TEST_HOOKS
namespace testing {
// Assigns into the existing object rather than replacing it, so references obtained from
// Instance() stay valid.
void reset_globals() { Globals::Instance() = Globals{}; }
}  // namespace testing
#endif  // QEL_TEST_HOOKS

}  // namespace qel::bugreport
