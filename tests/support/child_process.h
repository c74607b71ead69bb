// A copy of the test process (fork) that starts extra threads, optionally changes its nice
// value, and then blocks until the test ends it. Its name, parent and thread count are known.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace qel::test {

class child_process {
 public:
  explicit child_process(int extra_threads = 0, int nice = 0) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) run(ready[1], extra_threads, nice);
    ::close(ready[1]);
    char byte = 0;
    if (pid_ < 0 || ::read(ready[0], &byte, 1) != 1) byte = 0;
    ::close(ready[0]);
    started_ = byte == 1;
  }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;
  ~child_process() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // False when the child could not be made or could not take the nice value.
  bool started() const { return started_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  [[noreturn]] static void run(int ready, int extra_threads, int nice) {
    const char byte = ::setpriority(PRIO_PROCESS, 0, nice) == 0 ? 1 : 2;
    for (int i = 0; i < extra_threads; ++i)
      std::thread([] {
        for (;;) ::pause();
      }).detach();
    if (::write(ready, &byte, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }

  pid_t pid_ = -1;
  bool started_ = false;
};

// A program run under a chosen path (a link gives it that name) with arguments "300" (it is
// meant to be sleep), ended when the test ends it. The constructor returns once the program
// runs: its command name is then the link's (cut at 15 bytes).
class program_process {
 public:
  explicit program_process(const std::string& path) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(path.c_str(), path.c_str(), "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string name = path.substr(path.rfind('/') + 1).substr(0, 15);
    for (int i = 0; i < 1000 && command_name() != name; ++i) ::usleep(5000);
  }
  program_process(const program_process&) = delete;
  program_process& operator=(const program_process&) = delete;
  ~program_process() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  std::string command_name() const {
    std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace qel::test
