// What a finding of the process watcher sets off: the watcher dump of this process, dumps of
// the connected processes and a live kernel dump; and the expiry of the stack trace database.
#include <algorithm>
#include <vector>

#include "crashguard/crash_guard_log.h"
#include "crashguard/crash_guard_module.h"
#include "crashguard/process_watcher.h"
#include "crashguard/program_file.h"
#include "crashguard/watcher_run.h"
#include "log/log_client.h"
#include "platform/winreg.h"
#include "root/nocase.h"
#include "root/registry.h"

namespace qel::crashguard::detail {
namespace p = qel::platform;
namespace {

#define QEL_SITE QEL_LOG_SITE("crashguard", "E5C80D13")

constexpr const wchar_t* kCommentPrefix = L"Cause: Process watcher, ";
constexpr const wchar_t* kConnectedComment = L"Cause: Process watcher, connected to previous dump";
constexpr const wchar_t* kImageOptionsKey =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\";
constexpr std::uint32_t kUserStackTraceDatabase = 0x1000;

// Whether `path` names something inside `folder` (not the folder itself, not a sibling whose
// name merely begins with the folder's).
bool LiesUnder(const std::wstring& path, std::wstring folder) {
  while (folder.size() > 1 && (folder.back() == L'/' || folder.back() == L'\\')) folder.pop_back();
  if (folder.empty() || path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0) return false;
  const wchar_t separator = path[folder.size()];
  return separator == L'/' || separator == L'\\';
}

}  // namespace

void WriteWatcherDump(CrashGuardModule& module, p::EXCEPTION_POINTERS* pointers, bool full_memory,
                      const std::wstring& cause) {
  const std::wstring comment = kCommentPrefix + cause;
  const std::int32_t previous_fraction = full_memory ? module.SetFullDumpFraction(1) : 0;
  DumpResult result = module.WriteDump(pointers, nullptr, comment.c_str(), nullptr, 0, true);
  if (result != dump_result::Written) result = module.WriteDumpInProcess(pointers, nullptr, comment.c_str(), 0, true);
  if (full_memory) module.SetFullDumpFraction(previous_fraction);
  if (result != dump_result::Written) log::ErrorStream(QEL_SITE) << "Process dump unsuccessful, error code " << result;
}

void WatcherRun::RaiseFinding(WatcherFinding finding, const wchar_t* cause, std::uint32_t code,
                              std::initializer_list<p::ULONG_PTR> parameters, bool kernel_dump) {
  const std::vector<p::ULONG_PTR> arguments(parameters);
  // The guard's filter dumps with the raised exception's own pointers, then the handler
  // swallows it: the finding must not travel up the watcher thread.
  p::seh_try([&] { p::RaiseException(code, 0, static_cast<p::DWORD>(arguments.size()), arguments.data()); },
             [&](p::EXCEPTION_POINTERS* pointers) {
               WriteWatcherDump(module_, pointers, true, cause);
               return p::EXCEPTION_EXECUTE_HANDLER;
             },
             [](p::DWORD) {});
  DumpConnectedProcesses();
  if (kernel_dump) {
    const DumpResult result = module_.WriteKernelDump(nullptr, false);
    if (result != dump_result::Written && result != dump_result::NotAvailable)
      log::ErrorStream(QEL_SITE) << "Kernel dump unsuccessful, error code " << result;
  }
  findings_ |= finding;
}

std::vector<std::uint32_t> SelectConnectedProcesses(const std::vector<ProcessCandidate>& processes,
                                                    std::uint32_t own_process_id, const std::wstring& brand_prefix,
                                                    const std::wstring& program_folder) {
  const std::wstring names[] = {brand_prefix + L"ToolsSvc.exe", L"qelEngSrv.exe"};
  std::vector<std::uint32_t> selected;
  for (const ProcessCandidate& process : processes) {
    const std::wstring file_name = FileNameOf(process.image_path);
    const bool named = std::any_of(std::begin(names), std::end(names),
                                   [&](const std::wstring& name) { return nocase::compare(name, file_name) == 0; });
    // A child of this process is always connected; a name alone is easily borrowed, so a named
    // process counts only when its image lies under the program's folder.
    if (process.parent_process_id == own_process_id || (named && LiesUnder(process.image_path, program_folder)))
      selected.push_back(process.process_id);
  }
  return selected;
}

void WatcherRun::DumpConnectedProcesses() {
  if (!controller_.ServiceMark()) return;
  std::vector<ProcessCandidate> processes;
  std::uint32_t error = 0;
  if (!facts_.ListProcesses(processes, error)) {
    log::ErrorStream(QEL_SITE) << "Unable to enumerate processes, error code " << error;
    return;
  }
  for (const std::uint32_t process_id :
       SelectConnectedProcesses(processes, facts_.CurrentProcessId(), facts_.BrandPrefix(), facts_.ProgramFolder())) {
    DumpResult result = module_.WriteDump(nullptr, nullptr, kConnectedComment, nullptr, process_id, true);
    if (result != dump_result::Written)
      result = module_.WriteDumpInProcess(nullptr, nullptr, kConnectedComment, process_id, true);
    if (result != dump_result::Written)
      log::ErrorStream(QEL_SITE) << "Connected process dump unsuccessful, error code " << result;
  }
}

void ExpireStackTraceDatabase(const std::wstring& executable_name, std::uint64_t now_filetime,
                              std::uint64_t lifetime_100ns) {
  try {
    const registry::key_location key(p::HKEY_LOCAL_MACHINE, kImageOptionsKey + executable_name);
    // Asked first, since a missing key (the usual case) is found without an exception.
    if (!registry::key_exists(key)) return;
    const std::uint64_t switched_on = registry::get_qword(key, L"CrashGuardUms");
    const std::uint32_t global_flag = registry::get_dword(key, L"GlobalFlag");
    if (!(global_flag & kUserStackTraceDatabase) || now_filetime <= switched_on ||
        now_filetime - switched_on <= lifetime_100ns)
      return;
    const std::uint32_t cleared = global_flag & ~kUserStackTraceDatabase;
    registry::set_value(key, L"GlobalFlag", &cleared, sizeof(cleared), p::REG_DWORD);
    registry::delete_value(key, L"StackTraceDatabaseSizeInMB");
  } catch (const registry::exceptions::registry_error&) {
    // A missing key or value means there is nothing to expire.
  }
}

}  // namespace qel::crashguard::detail
