// Runs a piece of a test as another account: in a copy of the test process (fork) that took the
// account (its group, no supplementary groups) before it runs, so the test process keeps its own.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace qel::test {

// What `body` returned (0-255) in a copy that became `uid` (group `uid` too); 90 when the copy
// could not take the account, -1 when it did not exit normally or could not be made.
inline int exit_code_as_account(uid_t uid, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = -1;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qel::test
