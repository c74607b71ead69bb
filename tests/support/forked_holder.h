// A copy of the test process (fork) that runs `body` once, tells the test its one-byte answer and
// then waits to be killed: a holder of something (a lock, a name) that another process keeps for
// as long as the test wants. Killed and reaped when it goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace qel::test {

class forked_holder {
 public:
  // `before` runs in the copy first (taking another account, say); the answer is 0 when the copy
  // could not be made or ended before it answered.
  explicit forked_holder(const std::function<char()>& body, const std::function<void()>& before = {}) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (before) before();
      const char answer = body();
      if (::write(pipe_ends[1], &answer, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(pipe_ends[1]);
    if (pid_ < 0 || ::read(pipe_ends[0], &answer_, 1) != 1) answer_ = 0;
    ::close(pipe_ends[0]);
  }
  forked_holder(const forked_holder&) = delete;
  forked_holder& operator=(const forked_holder&) = delete;
  ~forked_holder() { kill(); }

  char answer() const { return answer_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  char answer_ = 0;
};

}  // namespace qel::test
