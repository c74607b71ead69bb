// Child processes started from an argument vector, with waitable process handles (declared in
// processthreadsapi.h).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "platform/detail/faults.h"
#include "platform/detail/paths.h"
#include "platform/detail/posix.h"
#include "platform/processthreadsapi.h"
#include "platform/sync/waitable.h"
#include "platform/thread_start.h"
#include "platform/unicode.h"

extern char** environ;

namespace qel::platform {
namespace {

class child_process : public detail::waitable {
 public:
  explicit child_process(pid_t pid) : pid_(pid) {}
  detail::wait_state state() const override {
    return ended_ ? detail::wait_state::signalled : detail::wait_state::not_signalled;
  }
  pid_t pid() const { return pid_; }
  // Under wait_lock().
  void end(DWORD exit_code) {
    if (!terminated_) exit_code_ = exit_code;
    ended_ = true;
  }
  void terminate(DWORD exit_code) {
    if (ended_) return;
    terminated_ = true;
    exit_code_ = exit_code;
  }
  DWORD exit_code() const { return ended_ ? exit_code_ : STILL_ACTIVE; }

 private:
  pid_t pid_;
  bool ended_ = false;
  bool terminated_ = false;
  DWORD exit_code_ = 0;
};

DWORD exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128 + static_cast<DWORD>(WTERMSIG(status));
  return 0;
}

// One reaper per child: it alone collects the child's status, so no other wait can steal it.
// The child is marked ended before it is collected, so that TerminateProcess, which signals it
// only while it is not marked, never reaches a pid that was collected and given to another.
void reap(std::shared_ptr<child_process> child) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  detail::change_then_wake(*child, [&] {
    int status = 0;
    while (::waitpid(child->pid(), &status, 0) < 0 && errno == EINTR) {
    }
    child->end(exit_code_of(status));
  });
}

}  // namespace

BOOL create_process_with_arguments(const std::wstring& application, const std::vector<std::wstring>& arguments,
                                   PROCESS_INFORMATION* information) {
  if (information == nullptr || application.empty()) return detail::fail_with(ERROR_INVALID_PARAMETER);
  const std::string path = detail::native_path(application);
  if (auto injected = detail::injected_failure("create_process_with_arguments", path))
    return detail::fail_with(*injected);
  std::vector<std::string> storage{path};
  for (const std::wstring& argument : arguments) storage.push_back(unicode::wide_to_utf8(argument));
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Checked first: posix_spawn reports a failing exec only as exit status 127 of the child.
  if (::access(path.c_str(), X_OK) != 0) return detail::fail_errno();
  pid_t pid = 0;
  if (const int error = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ); error != 0)
    return detail::fail_errno(error);
  auto child = std::make_shared<child_process>(pid);
  start_thread(reap, child).detach();
  information->hProcess = detail::insert_handle(child);
  information->hThread = detail::insert_handle(child);
  information->dwProcessId = static_cast<DWORD>(pid);
  information->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code) {
  if (exit_code == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  auto child = detail::lookup_as<child_process>(process);
  if (!child) return FALSE;
  std::lock_guard guard(detail::wait_lock());
  *exit_code = child->exit_code();
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exit_code) {
  auto child = detail::lookup_as<child_process>(process);
  if (!child) return FALSE;
  std::lock_guard guard(detail::wait_lock());
  if (child->exit_code() != STILL_ACTIVE) return TRUE;
  // Not marked ended, so not collected: the pid still names the child.
  if (::kill(child->pid(), SIGKILL) != 0) return detail::fail_errno();
  child->terminate(exit_code);
  return TRUE;
}

}  // namespace qel::platform
