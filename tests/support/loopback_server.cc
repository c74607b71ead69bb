/*
 * Runs helper programs as child processes of a test and exchanges files with them. A
 * loopback_process forks, sends the child's standard output into a pipe and reads it until the
 * ready line comes, the pipe ends or the time is up; the caller then has to ask started().
 * https_test_server builds on it: scripts go to the Python server through one file, and its
 * numbered records are read back from a folder.
 */
#include "loopback_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>


namespace qel::test {
namespace {

void write_whole_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

std::string support_dir() { return QEL_TEST_SUPPORT_DIR; }

test_certificates make_test_certificates(const std::string& dir, const std::vector<std::string>& names) {
  std::string command = support_dir() + "/make_test_certs '" + dir + "'";
  for (const auto& name : names) command += " '" + name + "'";
  if (std::system((command + " > /dev/null 2>&1").c_str()) != 0) throw std::runtime_error("make_test_certs failed");
  // Filled by position: the paths must keep the order in which test_certificates declares its
  // fields.
  return {dir + "/ca.pem", dir + "/leaf.pem", dir + "/leaf.key", dir + "/other-leaf.pem", dir + "/other-leaf.key"};
}

// Binds to port 0, so that the kernel chooses, and reads the choice back with getsockname; returns
// 0 when either call fails.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

loopback_process::loopback_process(const std::vector<std::string>& argv, const std::string& ready_prefix) {
  int out[2];
  if (::pipe(out) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::setpgid(0, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // Kept before the fork is checked, so that the destructor closes the reading end even when there
  // is no child.
  output_ = out[0];
  if (pid_ < 0) return;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{output_, POLLIN, 0};
    // Waits 100 ms at most, so that the deadline is checked even while the child stays silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    // End of file, as after a failed exec, ends the wait at once with started_ still false.
    if (::read(output_, &c, 1) != 1) return;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (ready_prefix.empty()) {
      // "8443" gives port 8443; a line that is no number gives 0 and counts as not started.
      port_ = std::atoi(line.c_str());
      started_ = port_ > 0;
      return;
    }
    if (line.rfind(ready_prefix, 0) == 0) {
      started_ = true;
      return;
    }
    line.clear();
  }
}

loopback_process::~loopback_process() {
  // The guard matters: after a failed fork pid_ is -1, and kill(-1) would signal every process the
  // user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (output_ >= 0) ::close(output_);
}

namespace {

std::vector<std::string> server_arguments(const test_certificates& certificates, const std::string& record_dir,
                                          const std::string& script_file, bool plain, bool discard_bodies) {
  std::vector<std::string> argv = {"python3", support_dir() + "/https_test_server.py", "--record", record_dir,
                                   "--script", script_file};
  if (plain) {
    argv.push_back("--plain");
  } else {
    argv.insert(argv.end(), {"--cert", certificates.leaf, "--key", certificates.leaf_key});
  }
  if (discard_bodies) argv.push_back("--discard-bodies");
  return argv;
}

}  // namespace

// The comma operator writes the empty script before process_ is built, so the file exists when the
// server starts.
https_test_server::https_test_server(const test_certificates& certificates, const std::string& record_dir,
                                     const std::string& script_file, bool plain, bool discard_bodies)
    : record_dir_(record_dir),
      script_file_(script_file),
      process_((write_whole_file(script_file, "{\"responses\": []}"),
                server_arguments(certificates, record_dir, script_file, plain, discard_bodies))) {}

void https_test_server::set_script(const std::string& json) const {
  // Written beside the script and renamed over it, so that a request served meanwhile reads the
  // old script or the new one, never a half-written one.
  write_whole_file(script_file_ + ".tmp", json);
  std::rename((script_file_ + ".tmp").c_str(), script_file_.c_str());
}

std::string https_test_server::record(int number, const std::string& suffix) const {
  char name[32];
  // Number 7 with suffix "body" names "/0007.body" in the record folder.
  std::snprintf(name, sizeof name, "/%04d.", number);
  std::ifstream in(record_dir_ + name + suffix, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + record_dir_ + name + suffix);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace qel::test
