#include "kalvik/ini_caches.h"

#include "kalvik/installer_state.h"
#include "platform/errhandlingapi.h"
#include "platform/ntldr.h"
#include "platform/winerror.h"
#include "root/paths.h"

namespace qel::kalvik {
namespace {

namespace p = qel::platform;

// The lock is neither taken nor released while the process is shutting its modules down: a
// thread that died holding it must not stall the exit.
class shutdown_aware_guard {
 public:
  explicit shutdown_aware_guard(std::mutex& lock) : lock_(lock), held_(!p::RtlDllShutdownInProgress()) {
    if (held_) lock_.lock();
  }
  ~shutdown_aware_guard() {
    if (held_ && !p::RtlDllShutdownInProgress()) lock_.unlock();
  }
  shutdown_aware_guard(const shutdown_aware_guard&) = delete;
  shutdown_aware_guard& operator=(const shutdown_aware_guard&) = delete;

 private:
  std::mutex& lock_;
  bool held_;
};

// A folder of the installer state joined with a file name; empty without a state.
template <typename Folder>
std::wstring state_path(Folder folder, std::wstring_view name) {
  State state;
  if (!GetInstallerState(state)) return {};
  return files::combine_path(folder(state), name);
}

}  // namespace

StatsIniCache stats_ini_cache;
ServersDefCache servers_def_cache;
QelDefsIniCache qeldefs_ini_cache;

bool IniCache::should_parse() {
  if (!document_ || path_.empty()) return true;
  return detail::written_since(path_, last_write_).value_or(false);
}

std::shared_ptr<ini::IniFile> IniCache::Get() {
  shutdown_aware_guard guard(lock_);
  if (path_.empty()) path_ = GetFilePath();
  if (should_parse()) {
    auto parsed = std::make_shared<ini::IniFile>();
    // A missing file is held as an empty document; another failure keeps what is held.
    if (parsed->Load(path_) || p::GetLastError() == p::ERROR_FILE_NOT_FOUND) document_ = std::move(parsed);
  }
  return document_ ? document_ : std::make_shared<ini::IniFile>();
}

std::wstring IniCache::GetPath() {
  shutdown_aware_guard guard(lock_);
  if (path_.empty()) path_ = GetFilePath();
  return path_;
}

std::wstring StatsIniCache::GetFilePath() {
  return state_path([](const State& state) { return state.setup_folder; }, L"Stats.ini");
}

std::wstring ServersDefCache::GetFilePath() {
  return state_path([](const State& state) { return state.setup_folder; }, L"servers.def");
}

std::wstring QelDefsIniCache::GetFilePath() {
  return state_path([](const State& state) { return files::combine_path(state.program_folder, L"defs"); },
                    L"qeldefs.ini");
}

}  // namespace qel::kalvik
