// A second process writing the same settings stores: the service-mode probe in its writer mode
// (a settings module over the given ini and def folders, its stores watched as the service's
// are, its file times rounded to a grain), told one command at a time. It does nothing until
// told, so a test decides which save lands last.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace qel::settings::testing {

class WriterProcess {
 public:
  // Returns once the child's module is built (Started() false when it never said so).
  WriterProcess(const std::string& ini_folder, const std::string& def_folder, int grain_ms = 0) {
    // Close-on-exec: a writer started later must not hold this one's input open.
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addclose(&actions, to_child[1]);
    ::posix_spawn_file_actions_addclose(&actions, from_child[0]);
    const std::string grain = std::to_string(grain_ms);
    const char* argv[] = {
        QEL_SETTINGS_SERVICE_MODE_PROBE, "writer", ini_folder.c_str(), def_folder.c_str(), grain.c_str(), nullptr};
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
    started_ = pid_ > 0 && Reply() == "ready";
  }
  WriterProcess(const WriterProcess&) = delete;
  WriterProcess& operator=(const WriterProcess&) = delete;
  // The end of its input ends it, and it must end well (a sanitizer's report fails it); one
  // that does not end is killed.
  ~WriterProcess() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      int status = 0;
      pid_t ended = 0;
      for (int i = 0; i < 2000 && (ended = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i) ::usleep(5000);
      if (ended == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        ADD_FAILURE() << "the writer process did not end within 10 s";
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the writer process ended with status " << status;
      }
    }
    if (output_ >= 0) ::close(output_);
  }

  bool Started() const { return started_; }
  void Send(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ADD_FAILURE() << "write";
  }
  // The child's next line; empty after 60 s without one (a failure) or at its end.
  std::string Reply() {
    std::string line;
    for (;;) {
      const std::size_t end = buffered_.find('\n');
      if (end != std::string::npos) {
        line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
      }
      pollfd ready{output_, POLLIN, 0};
      if (::poll(&ready, 1, 60000) != 1) {
        ADD_FAILURE() << "the writer process did not answer within 60 s";
        return {};
      }
      char bytes[256];
      const ssize_t got = ::read(output_, bytes, sizeof bytes);
      if (got <= 0) return {};
      buffered_.append(bytes, static_cast<std::size_t>(got));
    }
  }
  std::string Ask(const std::string& command) {
    Send(command);
    return Reply();
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool started_ = false;
  std::string buffered_;
};

}  // namespace qel::settings::testing
