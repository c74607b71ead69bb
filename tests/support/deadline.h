// Runs a call that might never return in a copy of the test process (fork), so that a hang
// fails the test after a time-out instead of holding the whole run.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace qel::test {

enum class child_outcome { passed, failed, timed_out };

// `check` runs in the child; its result (an exception counts as false) is the outcome unless
// the child is still running after `limit`, when it is killed.
inline child_outcome run_with_deadline(std::chrono::milliseconds limit, const std::function<bool()>& check) {
  const pid_t pid = ::fork();
  if (pid < 0) return child_outcome::failed;
  if (pid == 0) {
    bool passed = false;
    try {
      passed = check();
    } catch (...) {
    }
    ::_exit(passed ? 0 : 1);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return child_outcome::timed_out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? child_outcome::passed : child_outcome::failed;
}

}  // namespace qel::test
