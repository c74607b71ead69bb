// A child process that traces the test process (ptrace PTRACE_SEIZE, as a debugger attaches)
// until it is destroyed. Signals that stop the traced test process meanwhile are passed on.
#pragma once

#include <poll.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qel::test {

class tracer {
 public:
  tracer() {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(done_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) run(ready[1]);
    ::close(ready[1]);
    char byte = 0;
    if (pid_ < 0 || ::read(ready[0], &byte, 1) != 1) byte = 0;
    ::close(ready[0]);
    tracing_ = byte == 1;
  }
  tracer(const tracer&) = delete;
  tracer& operator=(const tracer&) = delete;
  ~tracer() {
    ::close(done_[1]);  // the child sees the end of the pipe, exits and so detaches
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    ::close(done_[0]);
  }
  // False when this process could not be traced (no ptrace permission).
  bool tracing() const { return tracing_; }

 private:
  // Only async-signal-safe calls: the test process has threads.
  [[noreturn]] void run(int ready) {
    ::close(done_[1]);
    const pid_t traced = ::getppid();
    const char byte = ::ptrace(PTRACE_SEIZE, traced, nullptr, nullptr) == 0 ? 1 : 0;
    [[maybe_unused]] auto written = ::write(ready, &byte, 1);
    for (;;) {
      pollfd wait{done_[0], POLLIN, 0};
      if (::poll(&wait, 1, 10) != 0) ::_exit(0);
      int status = 0;
      const pid_t stopped = ::waitpid(-1, &status, WNOHANG | __WALL);
      if (stopped > 0 && WIFSTOPPED(status)) ::ptrace(PTRACE_CONT, stopped, nullptr, WSTOPSIG(status));
    }
  }

  pid_t pid_ = -1;
  int done_[2] = {-1, -1};
  bool tracing_ = false;
};

}  // namespace qel::test
