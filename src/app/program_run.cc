#include "app/program_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/globals.h"
#include "crashguard/crash_guard_module.h"
#include "crashguard/crash_handler.h"
#include "kalvik/log_folder.h"
#include "kalvik/paths.h"
#include "log/log_client.h"
#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/memory_stream.h"
#include "platform/synchapi.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "proto/gpb.h"
#include "root/debug_check.h"
#include "root/exceptions.h"
#include "root/system_message.h"
#include "root/text.h"
#include "settings/settings_config.h"
#include "settings/settings_interface.h"

namespace qel::bugreport {
namespace {

namespace p = qel::platform;

#define QEL_SITE QEL_LOG_SITE("bug_report", "60E7489C")

constexpr std::uint32_t kCrashGuardFlags = 1007;
constexpr std::uint32_t kAutomaticDumpBudget = 3;
constexpr std::int64_t kLogFileLimit = 4'000'000;

// The console records of the start-up wait here until the log file is set up, so that when the
// file cannot be opened the line that says so is the first on standard error. The thread that
// starts it is the only one that uses it (the logger's own writes to its streams take the
// streams' locks). The records wait in memory: a temporary file for them cost the file system an
// inode at every run.
class EarlyConsole {
 public:
  void Start() {
    Write();
    owner_ = std::this_thread::get_id();
    spent_.clear();
    held_ = NewStream();  // none: the records go to standard error at once
  }
  // Where console records go now.
  std::FILE* Stream() const {
    CheckOwner();
    return held_ != nullptr ? held_->file() : stderr;
  }
  // A stream of its own for what must come before the held records (null when none can be
  // had); written out with them.
  std::FILE* First() {
    CheckOwner();
    if (held_ == nullptr) return nullptr;
    if (first_ == nullptr) first_ = NewStream();
    return first_ != nullptr ? first_->file() : nullptr;
  }
  // What First received, then the held records unless `held_too` is false (a silent run drops
  // them), to standard error; from now on records go there at once. The streams stay until the
  // next start: a record on its way when the console moved may still be written to one.
  void Write(bool held_too = true) {
    CheckOwner();
    for (Held* held : {&first_, &held_}) {
      if (*held == nullptr) continue;
      spent_.push_back(std::move(*held));
      if (held == &first_ || held_too) spent_.back()->copy_to(stderr);
    }
  }

 private:
  using Held = std::unique_ptr<p::memory_stream>;
  static Held NewStream() {
    auto stream = std::make_unique<p::memory_stream>();
    return stream->file() != nullptr ? std::move(stream) : nullptr;
  }
  void CheckOwner() const {
    QEL_DEBUG_CHECK(held_ == nullptr || owner_ == std::this_thread::get_id(),
                    "only the thread that started the run uses its early console");
  }

  Held held_;
  Held first_;
  std::vector<Held> spent_;
  std::thread::id owner_;
};

// Never destroyed: a record on its way at exit may still reach a spent stream.
EarlyConsole& early_console() {
  static auto* console = new EarlyConsole;
  return *console;
}

void ConsoleToStandardError(log::Level level) { log::SetConsoleOutput(early_console().Stream(), level); }
void ConsoleOff() { log::SetConsoleOutput(nullptr, log::level::info); }

// Switches the console output off at every end of the run, after what the start-up held back.
struct ConsoleGuard {
  ConsoleGuard() = default;
  ConsoleGuard(const ConsoleGuard&) = delete;
  ConsoleGuard& operator=(const ConsoleGuard&) = delete;
  ~ConsoleGuard() {
    ConsoleOff();
    early_console().Write(!Globals::Instance().silent);
  }
};

// Stops the crash guard's process watcher when the run ends, on every path: its thread reads
// the framework's objects, which exit processing tears down while it could still be sampling.
struct WatcherStopGuard {
  WatcherStopGuard() = default;
  WatcherStopGuard(const WatcherStopGuard&) = delete;
  WatcherStopGuard& operator=(const WatcherStopGuard&) = delete;
  ~WatcherStopGuard() {
    if (std::shared_ptr<crashguard::CrashGuardModule> module = crashguard::GlobalModuleHolder::Get())
      module->Handler().Watcher().Controller().Stop();
  }
};

// Releases the single-instance lock once, on every path past its acquisition.
class MutexGuard {
 public:
  MutexGuard() = default;
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { Release(); }
  void Hold(p::HANDLE mutex) { mutex_ = mutex; }
  bool Held() const { return mutex_ != nullptr; }
  void Release() {
    if (released_ || mutex_ == nullptr) return;
    released_ = true;
    // A fault while releasing must not escape the end of the run.
    try {
      ReleaseInstanceMutex(mutex_);
    } catch (...) {
    }
  }

 private:
  p::HANDLE mutex_ = nullptr;
  bool released_ = false;
};

std::wstring ChooseDumpFolder() {
  const Globals& globals = Globals::Instance();
  if (!globals.path.empty()) return globals.path.front();
  return kalvik::GetProductLogDirectory();
}

void InstallCrashGuard(const std::wstring& dump_folder) {
  ConsoleOff();
  if (std::shared_ptr<crashguard::CrashGuardModule> module = crashguard::GlobalModuleHolder::Get())
    module->Install(dump_folder, kCrashGuardFlags, kAutomaticDumpBudget);
  ConsoleToStandardError(log::level::info);
}

bool IsExistingDirectory(const std::wstring& folder) {
  const p::DWORD attributes = p::GetFileAttributesW(folder.c_str());
  return attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Start-up up to the dump folder check; false when the command line was not accepted.
bool Initialise(std::wstring& dump_folder, int argc, const char* const argv[]) {
  log::Stream(log::level::notice, QEL_SITE) << "BugReport started.";
  log::Stream(log::level::debug, QEL_SITE) << "Debug logging active.";
  early_console().Start();
  ConsoleToStandardError(log::level::info);
  // No console window to hide and no library search order to harden here: shared objects are
  // never looked up in the current folder.
  const bool accepted = ParseCommandLine(argc, argv);
  ConfigureSettingsStores();
  dump_folder = ChooseDumpFolder();
  InstallCrashGuard(dump_folder);
  SetUpLogging(true);
  if (const p::DWORD done = p::RunPendingFileOperations(); done != 0)
    log::Stream(log::level::info, QEL_SITE)
        << "Carried out " << done << " file operations pending since the last restart";
  if (!accepted) return false;
  if (!IsExistingDirectory(dump_folder))
    log::Stream(log::level::warning, QEL_SITE) << "Directory '" << dump_folder << "' doesn't exist";
  return true;
}

// Whether the type runs; otherwise `skipped` holds its result.
bool MayRun(PackageTypeContext& context, std::int32_t& skipped) {
  Globals& globals = Globals::Instance();
  if (globals.force) return true;
  const bool under_limit = globals.history.GetDailyCount() < kDailyLimit;
  if (under_limit && IsAllowedToSend(context, context.type)) return true;
  if (context.type == PackageType::PerfTrace) return true;
  if (under_limit) {
    log::Stream(log::level::notice, QEL_SITE)
        << "* [SKIP] Client fraction settings denied this installation to send payloads.";
    skipped = exit_code::kSkippedByGate;
  } else {
    log::Stream(log::level::warning, QEL_SITE) << "* [SKIP] Daily limit reached, will not send any more payloads now.";
    skipped = exit_code::kDailyLimit;
  }
  return false;
}

// The system's text for an error code, and the code.
std::string SystemErrorText(p::DWORD code) {
  const std::wstring text = root::system_message(code);
  return (text.empty() ? std::string("Unknown error.") : root::to_narrow(text)) + " (error " + std::to_string(code) +
         ")";
}

// Said once, on standard error itself: the log file may lie in the same folder that cannot be
// written, and --silent keeps the log off the console.
void ReportUnsavedHistory() {
  static bool reported = false;
  if (reported) return;
  reported = true;
  const PayloadSubmitStateManager& history = Globals::Instance().history;
  const std::string line = "BugReport: the submit history '" + root::to_narrow(history.GetStatusFilePath()) +
                           "' cannot be saved: " + SystemErrorText(history.SaveError()) +
                           ". Nothing more is offered in this run.";
  log::Stream(log::level::error, QEL_SITE) << line;
  std::fprintf(stderr, "%s\n", line.c_str());
}

std::int32_t RunOneType(PackageType type) {
  Globals& globals = Globals::Instance();
  log::Stream(log::level::notice, QEL_SITE) << "Processing package type (" << static_cast<std::int32_t>(type) << ")";
  PackageTypeContext context{type, {}};
  context.settings.IsAvailable();
  if (context.settings.IsLoaded()) context.settings.Get()->EnableRpcMarshaling(false);
  std::int32_t result = exit_code::kNothingSent;
  if (MayRun(context, result)) {
    // Mended: a history that could not be saved was only logged, so every later run offered the
    // same payloads again and the daily limit never counted. Nothing is offered unless the
    // outcome can be kept.
    if (!globals.history.EnsureSavable()) {
      ReportUnsavedHistory();
      return exit_code::kFailed;
    }
    try {
      const SubmitResult submitted = RunPackageType(context);
      result = TypeResult(submitted);
      if (submitted == SubmitResult::Submitted) {
        globals.sent = true;
        // After a dump went out, everything else of this run goes too, with the folders listed.
        if (type == PackageType::Dumps) globals.force = globals.hash = true;
      }
    } catch (const std::exception& e) {
      log::Stream(log::level::warning, QEL_SITE)
          << "Submitting of package type " << static_cast<std::int32_t>(type) << " failed." << e;
      result = exit_code::kFailed;
    }
  }
  if (globals.history.IsModified()) globals.history.Save();
  if (globals.history.SaveFailed()) {
    ReportUnsavedHistory();
    return exit_code::kFailed;
  }
  return result;
}

std::int32_t RunTypes() {
  Globals& globals = Globals::Instance();
  globals.CompleteFromInstallation();
  globals.history.Load();
  // Each outcome is kept as it is recorded: a run that ends inside a type keeps what it sent.
  globals.history.SaveEachRecord(true);
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  p::SetErrorMode(p::SEM_FAILCRITICALERRORS);
  settings::SettingsModuleInterface().IsAvailable();
  std::vector<std::pair<std::int32_t, PackageType>> results;
  const std::vector<PackageType> types = globals.send;
  for (PackageType type : types) {
    results.emplace_back(RunOneType(type), type);
    // What a later type offered would be offered again by every later run.
    if (globals.history.SaveFailed()) break;
  }
  gpb::shutdown();
  std::int32_t final_result = results.empty() ? exit_code::kNothingSent : results.front().first;
  for (const auto& [result, type] : results) {
    log::Stream(log::level::notice, QEL_SITE)
        << "Package type '" << static_cast<std::int32_t>(type) << "' reports result: " << result;
    final_result = std::max(final_result, result);
  }
  // A run whose history could not be kept failed, whatever else it skipped.
  if (globals.history.SaveFailed()) final_result = exit_code::kFailed;
  log::Stream(log::level::notice, QEL_SITE) << "BugReport is finished with: [" << final_result << "].";
  return final_result;
}

// The end of a run that an error broke off. The history is saved only when this run changed
// it, so that a file this run could not read is never replaced by what little it holds.
int EndWithError() {
  PayloadSubmitStateManager& history = Globals::Instance().history;
  if (history.IsModified()) history.Save();
  if (history.SaveFailed()) ReportUnsavedHistory();
  return exit_code::kFailed;
}

}  // namespace

std::int32_t TypeResult(SubmitResult result) {
  switch (static_cast<std::int32_t>(result)) {
    case 2:
      return exit_code::kSent;
    case 1:
    case 3:
    case 4:
    case 5:
    case 6:
      return exit_code::kNothingSent;
    case 7:
      return exit_code::kRefusedByService;
    case 8:
      return exit_code::kFailed;
  }
  log::Stream(log::level::fatal, QEL_SITE)
      << "Submit ended with incorrect SubmitResult: " << static_cast<std::int32_t>(result);
  return exit_code::kFailed;
}

int RunProgram(int argc, const char* const argv[]) {
  ConsoleGuard console;
  WatcherStopGuard watcher_stop;
  std::wstring dump_folder;
  try {
    if (!Initialise(dump_folder, argc, argv)) return exit_code::kCommandLine;
  } catch (const std::exception& e) {
    // A second failure of the log set-up must not end the process before the run can report.
    try {
      SetUpLogging(false);
    } catch (const std::exception&) {
    }
    log::Stream(log::level::fatal, QEL_SITE) << "Failed to initialize BugReporter" << e;
    // The console is off when silent: the one line of a run that could not start.
    if (Globals::Instance().silent)
      std::fprintf(stderr, "BugReport failed to initialize: %s. Nothing is sent.\n", e.what());
    // Ends with "failed", not 0: the run did not happen.
    return exit_code::kFailed;
  }
  MutexGuard mutex;
  mutex.Hold(AcquireInstanceMutex());
  // Without the lock another run could offer and record the same payloads: nothing is offered.
  if (!mutex.Held()) return exit_code::kFailed;
  try {
    return RunTypes();
  } catch (const std::exception& e) {
    log::Stream(log::level::error, QEL_SITE) << "BugReport encountered an error." << e;
  } catch (...) {
    log::Stream(log::level::error, QEL_SITE) << "BugReport encountered an unknown error.";
  }
  return EndWithError();
}

void ConfigureSettingsStores() {
  settings::SettingsConfig config = settings::SettingsConfig::Load(settings::SettingsConfig::kStorePaths);
  static const std::pair<bool, std::wstring> properties = []() -> std::pair<bool, std::wstring> {
    try {
      return {true, kalvik::GetPropertiesLocation()};
    } catch (const exceptions::error&) {
      log::Stream(log::level::warning, QEL_SITE)
          << "Could not determine properties location from product - you need to set it manually.";
      return {false, {}};
    }
  }();
  if (properties.first) config.StorePathIni = properties.second;
  if (config.StorePathDef.empty()) {
    static const std::wstring setup = []() -> std::wstring {
      try {
        return kalvik::JoinPath(kalvik::GetProgramDirectory(), L"Setup");
      } catch (const exceptions::error&) {
        log::Stream(log::level::warning, QEL_SITE)
            << "Could not determine def file location from product - you need to set it manually.";
        return {};
      }
    }();
    config.StorePathDef = setup;
  }
  config.StorePaths();
}

std::wstring GetLogFolder(bool rethrow) {
  const std::wstring& logpath = Globals::Instance().logpath;
  if (!logpath.empty()) return logpath;
  try {
    return kalvik::GetProductLogDirectory();
  } catch (const std::exception& e) {
    log::Stream(log::level::fatal, QEL_SITE) << "Failed to set up log directory" << e;
    if (rethrow) throw exceptions::fatal("Failed to set up log directory");
    return {};
  }
}

std::wstring GetLogFilePath(const std::wstring& folder) {
  const bool separator = folder.empty() || folder.back() == L'\\' || folder.back() == L'/';
  return folder + (separator ? L"" : L"/") + L"BugReport.log";
}

void SetUpLogging(bool rethrow) {
  const std::wstring file = GetLogFilePath(GetLogFolder(rethrow));
  std::wstring version_type;
  settings::SettingsModuleInterface accessor;
  if (accessor.IsAvailable())
    version_type = accessor.Get()->GetPropertyOrDefault(L"wzdef://config/common/VersionType", L"");
  const log::Level level = version_type == L"Internal" ? log::level::debug : log::level::notice;
  // A file that cannot be opened is said on standard error (also when silent), before the
  // records held since the start: the logger says it on its console, during the call a file
  // of its own that no record reaches (level off), so that another thread's record cannot come
  // first.
  std::FILE* first = early_console().First();
  log::SetConsoleOutput(first != nullptr ? first : stderr, first != nullptr ? log::level::off : log::level::info);
  if (std::shared_ptr<log::ILogger> logger = log::GetLogger()) logger->SetLogFile(file.c_str(), kLogFileLimit, level);
  // Mended: the start-up's records reached standard error under --silent too.
  const bool silent = Globals::Instance().silent;
  early_console().Write(!silent);
  if (silent)
    ConsoleOff();
  else
    ConsoleToStandardError(level);
}

namespace {

// The run ends without the lock: the line on standard error says so whatever the console level,
// with where the lock is, why it cannot be had and what to do.
void ReportNoInstanceLock(const char* what, p::DWORD error, const char* advice) {
  const std::string place = root::to_narrow(p::NamedMutexPlace(kInstanceMutexName));
  std::fprintf(stderr,
               "BugReport cannot %s its single-instance lock, the Unix socket '%s' in the abstract namespace: %s. "
               "Nothing is sent; the payloads stay for a later run. %s\n",
               what, place.c_str(), SystemErrorText(error).c_str(), advice);
}

}  // namespace

p::HANDLE AcquireInstanceMutex() {
  p::HANDLE mutex = p::CreateMutexW(nullptr, p::TRUE, kInstanceMutexName);
  const p::DWORD created = p::GetLastError();
  if (mutex == nullptr) {
    log::Stream(log::level::error, QEL_SITE)
        << "Failed to open BEXAL_WINQUAL_RUNNING_MUTEX with error " << created << "\n";
    ReportNoInstanceLock("open", created,
                         "If a sandbox or security policy keeps this account from making Unix-domain sockets, "
                         "allow them; then run BugReport again.");
    return nullptr;
  }
  if (created != p::ERROR_ALREADY_EXISTS) return mutex;
  log::Stream(log::level::warning, QEL_SITE) << "Another instance detected, waiting for it to stop...\n";
  const p::DWORD waited = p::WaitForSingleObject(mutex, p::INFINITE);
  if (waited == p::WAIT_ABANDONED) {
    log::Stream(log::level::warning, QEL_SITE) << "Mutex was abandoned by a previous instance\n";
  } else if (waited == p::WAIT_OBJECT_0) {
    log::Stream(log::level::notice, QEL_SITE) << "Previous instance finished, continuing...\n";
  } else {
    // Going on without the lock would let two runs offer the same payloads.
    const p::DWORD error = p::GetLastError();
    log::Stream(log::level::error, QEL_SITE) << "Wait failed with error " << waited << ". Stopping.\n";
    ReportNoInstanceLock("wait for", error,
                         "Run BugReport again; if the wait fails again, see that this account may make and connect "
                         "Unix-domain sockets.");
    p::CloseHandle(mutex);
    return nullptr;
  }
  return mutex;
}

void ReleaseInstanceMutex(p::HANDLE mutex) {
  if (!p::ReleaseMutex(mutex))
    log::Stream(log::level::error, QEL_SITE) << "Failed to release the shared mutex with error: " << p::GetLastError();
  if (!p::CloseHandle(mutex))
    log::Stream(log::level::error, QEL_SITE) << "Failed to close the shared mutex with error: " << p::GetLastError();
}

}  // namespace qel::bugreport
