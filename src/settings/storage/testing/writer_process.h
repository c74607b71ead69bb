// Second processes writing the same settings stores, each told one line at a time through a
// pipe, so that a test decides when each step happens:
// - WriterProcess: the service-mode probe in its writer mode (a settings module over the given
//   ini and def folders, its stores watched as the service's are, its file times rounded to a
//   grain). It does nothing until told, so a test decides which save lands last.
// - InPlaceWriter: another program that rewrites a file in place, as most editors and tools do
//   (no lock: truncate, write a first part, pause, write the rest, close); its pause lasts until
//   the test ends it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace qel::settings::testing {

// A child whose standard input and output are pipes to the test, read and written by lines.
class LineProcess {
 public:
  explicit LineProcess(const std::vector<std::string>& arguments) {
    // Close-on-exec: a process started later must not hold this one's input open.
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
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
  }
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;
  // The end of its input ends it, and it must end well (a sanitizer's report fails it); one
  // that does not end is killed.
  ~LineProcess() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      int status = 0;
      pid_t ended = 0;
      for (int i = 0; i < 2000 && (ended = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i) ::usleep(5000);
      if (ended == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        ADD_FAILURE() << "the child process did not end within 10 s";
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the child process ended with status " << status;
      }
    }
    if (output_ >= 0) ::close(output_);
  }

  bool Running() const { return pid_ > 0; }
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
        ADD_FAILURE() << "the child process did not answer within 60 s";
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
  std::string buffered_;
};

class WriterProcess {
 public:
  // Returns once the child's module is built (Started() false when it never said so).
  WriterProcess(const std::string& ini_folder, const std::string& def_folder, int grain_ms = 0)
      : child_({QEL_SETTINGS_SERVICE_MODE_PROBE, "writer", ini_folder, def_folder, std::to_string(grain_ms)}) {
    started_ = child_.Running() && child_.Reply() == "ready";
  }

  bool Started() const { return started_; }
  void Send(const std::string& command) { child_.Send(command); }
  std::string Reply() { return child_.Reply(); }
  std::string Ask(const std::string& command) { return child_.Ask(command); }

 private:
  LineProcess child_;
  bool started_ = false;
};

class InPlaceWriter {
 public:
  // Rewrites `path` with the bytes of the file `content`: truncates it, writes the first `cut`
  // bytes and returns once they are written; the rest waits for Finish.
  InPlaceWriter(const std::string& path, const std::string& content, std::size_t cut)
      : child_({"python3", "-c",
                "import os,sys\n"
                "data=open(sys.argv[2],'rb').read(); cut=int(sys.argv[3])\n"
                "fd=os.open(sys.argv[1], os.O_WRONLY)\n"
                "os.ftruncate(fd, 0); os.write(fd, data[:cut])\n"
                "print('paused', flush=True); sys.stdin.readline()\n"
                "os.write(fd, data[cut:]); os.close(fd)\n"
                "print('done', flush=True)\n",
                path, content, std::to_string(cut)}) {
    paused_ = child_.Running() && child_.Reply() == "paused";
  }
  ~InPlaceWriter() { Finish(); }
  InPlaceWriter(const InPlaceWriter&) = delete;
  InPlaceWriter& operator=(const InPlaceWriter&) = delete;

  bool Paused() const { return paused_ && !finished_; }
  // Writes the rest and closes the file; returns once it is closed.
  void Finish() {
    if (!paused_ || finished_) return;
    finished_ = true;
    EXPECT_EQ(child_.Ask("go"), "done");
  }
  bool Finished() const { return finished_; }

 private:
  LineProcess child_;
  bool paused_ = false;
  bool finished_ = false;
};

}  // namespace qel::settings::testing
