// The second process of the bridge's tests: the helper program (testdata/rpc_peer.cc) started
// with the test's RPC folder and root, driven by commands on its stdin. Replies and the events
// it reports are read with a short time-out, so a peer that hangs fails the test instead of
// holding it. The destructor ends the program (quit, then kill).
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"

extern char** environ;

namespace qel::event_routing::rpc::testing {

// One message the peer reported ("<tag> <path> <data type> <text> <parameters>"): what its
// handler saw, with every routing parameter.
struct peer_report {
  std::string tag;  // "seen" (an event), "request", "snowball"; empty when nothing came
  std::string path;
  std::string type;  // the data's type name with blanks as '_', "-" for none
  std::string text;  // wide, narrow or int32 data as text, "-" otherwise
  std::map<std::string, std::pair<std::int64_t, std::string>> parameters;

  bool has(const std::string& name) const { return parameters.count(name) != 0; }
  std::int64_t number(const std::string& name) const { return has(name) ? parameters.at(name).first : -999; }
  std::string text_of(const std::string& name) const { return has(name) ? parameters.at(name).second : "<absent>"; }
};

inline peer_report parse_report(const std::string& line) {
  peer_report report;
  std::istringstream words(line);
  std::string parameters;
  words >> report.tag >> report.path >> report.type >> report.text >> parameters;
  std::istringstream entries(parameters == "-" ? std::string() : parameters);
  for (std::string entry; std::getline(entries, entry, ';');) {
    const auto equals = entry.find('=');
    const auto slash = entry.find('/', equals);
    if (equals == std::string::npos || slash == std::string::npos) continue;
    report.parameters[entry.substr(0, equals)] = {std::stoll(entry.substr(equals + 1, slash - equals - 1)),
                                                  entry.substr(slash + 1)};
  }
  return report;
}

class peer_process {
 public:
  // `folder`: the RPC folder both processes use; `prefix`: a program to run the peer under
  // (strace ...), empty for none; `extra`: further NAME=value variables (a QEL_ROOT among them
  // replaces the peers' own); `program`: another helper that speaks the same way.
  explicit peer_process(const std::string& folder, std::vector<std::string> prefix = {},
                        const std::vector<std::string>& extra = {}, const std::string& program = QEL_RPC_PEER) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> arguments = std::move(prefix);
    arguments.push_back(program);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables{"QEL_RPC_DIR=" + folder};
    if (std::none_of(extra.begin(), extra.end(), [](const std::string& v) { return v.starts_with("QEL_ROOT="); }))
      variables.push_back("QEL_ROOT=" + qel::test::sandbox_path("peer_root"));
    variables.insert(variables.end(), extra.begin(), extra.end());
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('=') + 1);
      bool given = name == "QEL_RPC_DIR=" || name == "QEL_ROOT=";
      for (const std::string& variable : extra) given = given || variable.starts_with(name);
      if (!given) variables.push_back(text);
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  peer_process(const peer_process&) = delete;
  peer_process& operator=(const peer_process&) = delete;
  ~peer_process() {
    if (pid_ > 0 && !reaped_) {
      send("quit");
      if (!wait_exit(std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    ::close(input_);
    ::close(output_);
  }

  bool started() const { return pid_ > 0; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  void send(const std::string& command) {
    const std::string line = command + "\n";
    [[maybe_unused]] auto written = ::write(input_, line.data(), line.size());
  }
  // The next reply (events read meanwhile are kept); "timed out" when none came. The limit only
  // tells a dead peer from a slow one: a bound test's bulk command (thousands of calls) takes
  // about 10 s under the sanitizers on two loaded cores.
  std::string read_reply(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string line;
      if (!next_line(line, deadline)) return "timed out";
      if (line.starts_with("event ")) {
        events_.push_back(line.substr(6));
        continue;
      }
      return line;
    }
  }
  std::string ask(const std::string& command) {
    send(command);
    return read_reply();
  }
  // The next event line (without "event "); "timed out" when none came.
  std::string read_event(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (events_.empty()) {
      std::string line;
      if (!next_line(line, deadline)) return "timed out";
      if (line.starts_with("event "))
        events_.push_back(line.substr(6));
      else
        replies_.push_back(line);
    }
    std::string event = events_.front();
    events_.pop_front();
    return event;
  }
  // The next report of the peer's handlers; an empty tag when none came in time.
  peer_report read_report(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const std::string line = read_event(limit);
    return line == "timed out" ? peer_report{} : parse_report(line);
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
  // The exit status of a program that ends by itself (-1 when it did not end in time).
  int ended() { return wait_exit(std::chrono::seconds(20)) ? status_ : -1; }
  // Ends the program with "quit"; its exit status (-1 when it did not end in time).
  int quit() {
    send("quit");
    return wait_exit(std::chrono::seconds(20)) ? status_ : -1;
  }

 private:
  // Waits for the end on a descriptor of the process (readable once it has exited).
  bool wait_exit(std::chrono::milliseconds limit) {
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (process < 0) return false;
    pollfd entry{process, POLLIN, 0};
    const bool ended = ::poll(&entry, 1, static_cast<int>(limit.count())) > 0;
    ::close(process);
    int status = 0;
    if (!ended || ::waitpid(pid_, &status, 0) != pid_) return false;
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  bool next_line(std::string& line, std::chrono::steady_clock::time_point deadline) {
    if (!replies_.empty()) {
      line = replies_.front();
      replies_.pop_front();
      return true;
    }
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd entry{output_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      const ssize_t got = ::read(output_, chunk, sizeof chunk);
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string buffer_;
  std::deque<std::string> events_;
  std::deque<std::string> replies_;
};

}  // namespace qel::event_routing::rpc::testing
