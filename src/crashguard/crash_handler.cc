/*
 * Sets up a process's crash dumping and decides, for one exception at a time, whether a dump is
 * written and by which route. Construction finds the dump function and takes a first look at the
 * settings; Install then records the folders and the budget, tries the resident dump watcher and
 * puts in the hooks for whatever switches remain. HandleException refuses until the installed mark
 * is set, then passes a request through the budget and the duplicate test to the external dumper,
 * with the in-process writer as fallback. The two paths are shared under the handler lock, while
 * the marks, the budget and the two settings are atomics that can be read without it.
 */
#include "crashguard/crash_handler.h"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <vector>

#include "crashguard/crash_guard_log.h"
#include "crashguard/crash_guard_module.h"
#include "crashguard/dump_watcher_link.h"
#include "crashguard/exception_interception.h"
#include "crashguard/program_file.h"
#include "kalvik/paths.h"
#include "log/log_client.h"
#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/libloaderapi.h"
#include "platform/rpcdce.h"
#include "platform/sysinfoapi.h"
#include "platform/winerror.h"
#include "platform/winreg.h"
#include "product/product_info.h"
#include "root/nocase.h"
#include "root/paths.h"
#include "root/registry.h"
#include "root/strings.h"
#include "root/systools.h"
#include "settings/settings_interface.h"

namespace qel::crashguard::detail {
namespace p = qel::platform;
namespace {

#define QEL_SITE QEL_LOG_SITE("crashguard", "C4E2B9A0")

// Interpreters run scripts of every kind: their hangs and appetites are not theirs to report.
constexpr const wchar_t* kBuiltInWatcherExclusions = L"python.exe;pythonw.exe;";

bool IsDirectory(const std::wstring& path) {
  // A missing path yields INVALID_FILE_ATTRIBUTES, which has every bit set, the directory bit too,
  // so it must be ruled out before that bit is tested.
  const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
  return attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_DIRECTORY);
}

bool IsFile(const std::wstring& path) {
  const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
  return attributes != p::INVALID_FILE_ATTRIBUTES && !(attributes & p::FILE_ATTRIBUTE_DIRECTORY);
}

// The value of `path`, else of its twin when `path` holds none; false (and `value` as it
// was) when neither read succeeds.
template <typename T>
bool ReadSetting(settings::ISettingsModule& module, const wchar_t* path, const wchar_t* twin, T& value) {
  // Reading into a local keeps a failed read from disturbing the caller's value. Only not_found
  // leads to the twin; any other failure code ends the read with false.
  T read{};
  std::uint32_t code = module.GetProperty(path, read);
  if (code == settings::result_code::not_found) code = module.GetProperty(twin, read);
  if (code != settings::result_code::success) return false;
  value = read;
  return true;
}

// The draw behind the full-dump fraction, made once so that the process keeps the same seed for
// all its dumps. With the default fraction of 256, a seed of 768 divides evenly and is drawn, 769
// is not: about one process in 256.
std::uint32_t MakeSeed() {
  p::UUID uuid{};
  p::UuidCreate(&uuid);
  return uuid.Data1;
}

// Whether the machine key is missing: the usual answer, found without an exception.
bool IsMissingKey(const std::wstring& path) {
  p::HKEY key = nullptr;
  const p::LSTATUS status = p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, path.c_str(), 0, p::KEY_QUERY_VALUE, &key);
  if (status == p::ERROR_SUCCESS) p::RegCloseKey(key);
  // Only "not found" counts as missing. A key that exists but refuses access gives false, so the
  // real read goes ahead and its failure gets logged.
  return status == static_cast<p::LSTATUS>(p::ERROR_FILE_NOT_FOUND);
}

// "CrashGuardProcessWatcherExclusions" of the product key, or nothing.
std::wstring ExclusionsFromRegistry() {
  try {
    const std::wstring& product_key = kalvik::GetProductRegistryKey();
    if (IsMissingKey(product_key)) return {};
    return registry::get_string(registry::key_location(p::HKEY_LOCAL_MACHINE, product_key),
                                L"CrashGuardProcessWatcherExclusions");
  } catch (const registry::exceptions::key_not_exists&) {
    return {};
  } catch (const std::exception& e) {
    // A failed read is logged and treated as an empty list, so the install goes on with the
    // built-in exclusions alone.
    log::LogException(log::level::error, QEL_SITE, e,
                      "Failed to read CrashGuardProcessWatcherExclusions from registry");
    return {};
  }
}

}  // namespace

// The hooks are given a reference to the watcher, which relies on watcher_ being declared before
// hooks_ in the class: members are built in that order and destroyed in reverse.
CrashHandler::CrashHandler(CrashGuardModule& owner) : owner_(owner), watcher_(owner), hooks_(watcher_) {
  seed_ = MakeSeed();
  try {
    service_account_ = systools::RunningUnderServiceAccount();
  } catch (const std::exception&) {
    service_account_ = false;
  }
  clock_ = [] {
    p::FILETIME now{};
    p::GetSystemTimeAsFileTime(&now);
    return now;
  };
  LoadDumpLibrary();
  ReadSettings();
}

CrashHandler::~CrashHandler() {
  // The pointer leads into the library, so it is cleared before the library is released.
  write_dump_ = nullptr;
  if (dump_library_ != nullptr) p::FreeLibrary(dump_library_);
}

void CrashHandler::LoadDumpLibrary() {
  wchar_t system_folder[p::MAX_PATH] = {};
  const p::UINT length = p::GetSystemDirectoryW(system_folder, p::MAX_PATH);
  // On success the length excludes the terminator; when the buffer is too small it is the size
  // needed. A value of MAX_PATH or more therefore means the buffer holds no usable path.
  if (length == 0 || length >= p::MAX_PATH)
    throw exceptions::fatal(static_cast<std::int32_t>(p::GetLastError()), "Could not retrieve system directory");
  // The full path makes the loader take the system folder's copy instead of searching for the
  // name. A failed load does not throw: write_dump_ stays null and in-process dumps answer
  // NotAvailable.
  dump_library_ = p::LoadLibraryW((std::wstring(system_folder, length) + L"\\dbghelp.dll").c_str());
  if (dump_library_ != nullptr)
    write_dump_ = reinterpret_cast<p::MiniDumpWriteDumpFunction>(p::GetProcAddress(dump_library_, "MiniDumpWriteDump"));
  if (write_dump_ == nullptr)
    log::ErrorStream(QEL_SITE) << "MiniDumpWriteDump initialization failed, error code " << p::GetLastError();
}

InstallResult CrashHandler::Install(const std::wstring& dump_folder, const std::wstring& dumper_folder,
                                    std::uint32_t flags, std::uint32_t budget) {
  // The exchange tests and sets in one step, so of two simultaneous installs just one goes on.
  if (installed_.exchange(true)) {
    LogText(log::level::warning, QEL_SITE, "Attempting to install crashguard twice, ignored.");
    return install_result::AlreadyInstalled;
  }
  // The installed mark stays set on the failures below: a later install answers 2.
  SetDumpFolder(dump_folder);
  budget_.exchange(static_cast<std::int32_t>(budget));
  if (!IsDirectory(dump_folder)) {
    log::ErrorStream(QEL_SITE) << L"Dump path '" << dump_folder
                               << L"' does not exist. Directory should be already created.";
    return install_result::NoDumpDirectory;
  }
  p::DWORD error = 0;
  const std::wstring executable = ExecutablePath(&error);
  if (executable.empty()) {
    log::ErrorStream(QEL_SITE) << "Install failed: cannot get filename of current process due to error: " << error;
    return install_result::CannotInstall;
  }
  SetDumperFolder(dumper_folder.empty() ? files::get_parent_directory(executable) : dumper_folder);
  std::atexit(&CrashSignalExitRoutine);
  ReadSettings();
  // The watcher is contacted only when both switches are set. Once attached it replaces the
  // unhandled filter, so kProgramInstallFlags goes from 0x3EF to 0x3EE; an excluded executable
  // then also loses ResourceWatch, leaving 0x3EA.
  const bool attached = (flags & UnhandledFilter) && (flags & AttachDumpWatcher) && AttachToDumpWatcher();
  if (attached) flags &= ~static_cast<std::uint32_t>(UnhandledFilter);
  if (flags & (ResourceWatch | GuiHangWatch)) flags = WithoutExcludedWatcher(flags, FileNameOf(executable));
  return FinishInstall(flags, attached);
}

// Failure here does not fail the install: the caller keeps the UnhandledFilter switch and the
// hooks handle unhandled exceptions in this process.
bool CrashHandler::AttachToDumpWatcher() {
  std::wstring brand_word;
  try {
    brand_word = product::get_product_info().brand_name;
  } catch (const std::exception& e) {
    log::LogException(log::level::error, QEL_SITE, e, "CrashGuard Install: Cannot get brand");
    return false;
  }
  const bool attached = BindResidentDumpWatcher(DumpWatcherEndpoint(brand_word)) && AttachResidentDumpWatcher(*this);
  SetAttached(attached);
  return attached;
}

std::uint32_t CrashHandler::WithoutExcludedWatcher(std::uint32_t flags, const std::wstring& executable_name) const {
  // The built-in list ends in a semicolon, so the first registry entry stays separate from
  // "pythonw.exe". Entries are compared with the whole file name, ignoring case, without folder.
  const std::wstring list = kBuiltInWatcherExclusions + ExclusionsFromRegistry();
  for (const std::wstring& item : root::split(list, L";"))
    if (nocase::compare(item, executable_name) == 0)
      return flags & ~static_cast<std::uint32_t>(ResourceWatch | GuiHangWatch);
  return flags;
}

InstallResult CrashHandler::FinishInstall(std::uint32_t flags, bool attached) {
  const bool hooked = hooks_.Install(flags);
  ReadSettings();
  if (!hooked) {
    LogText(log::level::error, QEL_SITE, "Failed to install crash hooks");
    return install_result::HooksFailed;
  }
  if (attached) {
    LogText(log::level::info, QEL_SITE, "CrashGuard initialized successfully, external debugger attached");
    return install_result::Installed;
  }
  // Tested only when no watcher is attached, since an attached one already counts as a full
  // install. SetDumperFolder stores a path even if nothing is there, so the file itself has to be
  // looked for.
  if (IsFile(DumperPath())) {
    LogText(log::level::info, QEL_SITE, "CrashGuard initialized successfully, external dumping enabled");
    return install_result::Installed;
  }
  LogText(log::level::info, QEL_SITE, "CrashGuard initialized successfully, only internal dumping available");
  return install_result::InternalDumpingOnly;
}

bool CrashHandler::RemoveInstallation() {
  // Clearing the mark first makes HandleException refuse new requests while the hooks are being
  // removed, and lets a later Install run again.
  if (!installed_.exchange(false)) return false;
  hooks_.Remove();
  return true;
}

void CrashHandler::SetDumperFolder(const std::wstring& path) {
  std::wstring dumper = path;
  if (!IsFile(path)) {
    dumper = kalvik::JoinPath(path, kDumperName);
    if (!IsFile(dumper))
      log::Stream(log::level::warning, QEL_SITE) << L"Process dumper doesn't exist in path '" << path << L"'.";
  }
  // The file checks are done before this point because dump operations hold the same lock; only
  // the assignment needs it.
  std::lock_guard guard(lock_);
  dumper_path_ = std::move(dumper);
}

std::wstring CrashHandler::DumperPath() const {
  // The path is returned as a copy made under the lock, so the caller can go on using it while
  // another thread sets a new one.
  std::lock_guard guard(lock_);
  return dumper_path_;
}

void CrashHandler::SetDumpFolder(const std::wstring& folder) {
  std::lock_guard guard(lock_);
  dump_folder_ = folder;
}

std::wstring CrashHandler::DumpFolder() const {
  std::lock_guard guard(lock_);
  return dump_folder_;
}

// A settings module that cannot be made (its creation throws, for example in an executable
// without the version image) is a failed read like any other: the values stay as they are, and
// the install and the handler's construction go on.
void CrashHandler::ReadSettings() {
  try {
    ReadSettingsFromModule();
  } catch (const std::exception&) {
  }
}

// The crash guard reads through a settings module that something else brought up, and does not
// bring it up itself: the install comes early in a program's start, and making the settings
// module (with event routing and serialization behind it) only for these two values was most of
// the install's cost. While there is none, the values stay as they are, as for a failed read;
// the process watcher reads them again when its first pass comes.
void CrashHandler::ReadSettingsFromModule() {
  settings::SettingsModuleInterface accessor;
  if (!accessor.IsLoaded()) return;
  settings::ISettingsModule& module = *accessor.Get();
  // Each setting starts from its current value and is stored only after a successful read, so one
  // failing does not hold back the other.
  std::int32_t fraction = full_dump_fraction_.load();
  if (ReadSetting(module, L"wzcfg://settings/CrashGuard/FullDumpFraction", L"wzdef://config/Common/FullDumpFraction",
                  fraction))
    full_dump_fraction_.store(fraction);
  bool first_chance = dump_first_chance_.load();
  if (ReadSetting(module, L"wzcfg://settings/CrashGuard/DumpFirstChance", L"wzdef://config/Common/DumpFirstChance",
                  first_chance))
    dump_first_chance_.store(first_chance);
}

DumpResult CrashHandler::HandleException(p::EXCEPTION_POINTERS* pointers, bool counted, const wchar_t* comment,
                                         std::uint32_t flags, std::uint32_t process_id) {
  if (!IsInstalled()) {
    LogText(log::level::error, QEL_SITE, "CrashHandler not installed.");
    return dump_result::NotInstalled;
  }
  // TakeFromBudget returns the count before the subtraction: a budget of 2 gives 2, then 1, then
  // 0, and the third request is refused. The tests before it keep uncounted and unthrottled
  // requests from using any up. A duplicate found below has already taken its share.
  if (counted && !(flags & Unthrottled) && TakeFromBudget() < 1) {
    LogText(log::level::notice, QEL_SITE, "CrashHandler dump limit reached.");
    return dump_result::Busy;
  }
  if (pointers != nullptr && AlreadyDumped(*pointers->ContextRecord, !(flags & Unthrottled))) {
    LogText(log::level::notice, QEL_SITE, "Exception was already dumped, ignoring...");
    return dump_result::Busy;
  }
  DumpResult result = WriteExternal(pointers, nullptr, comment, flags, nullptr, process_id);
  // Any result but Written leads to the in-process attempt, a missing dumper or one that ran out
  // of time included. The result returned is then that of the second attempt.
  if (result != dump_result::Written) {
    log::Stream(log::level::fatal, QEL_SITE)
        << fmt::format("Minidump generation via zeRudi failed with error {}, retried in-process.", result);
    result = WriteInProcess(pointers, nullptr, comment, flags, process_id);
  }
  if (result != dump_result::Written) {
    log::Stream(log::level::fatal, QEL_SITE)
        << fmt::format("In-process minidump generation failed with error {}.", result);
  } else {
    // A request may come without exception pointers, and is then logged with code 0. An access
    // violation shows as c0000005.
    const p::DWORD code = pointers != nullptr ? pointers->ExceptionRecord->ExceptionCode : 0;
    log::Stream(log::level::notice, QEL_SITE)
        << fmt::format("Minidump created successfully. Exception code is: {:x}", code);
  }
  return result;
}

}  // namespace qel::crashguard::detail
