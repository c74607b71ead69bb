// The loopback submission service (submission_service.py) as a child process of a test: started
// on a free port of 127.0.0.1 with a script of answers, its own test CA and a server certificate
// for the given names, ended with the test. What it received is read back from its record folder.
// The including target defines QEL_SUPPORT_DIR (this folder) and QEL_PROTO_SOURCE_DIR.
#pragma once

#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"

namespace qel::test {

class submission_service {
 public:
  // `script` is the JSON text of the answers (see submission_service.py).
  explicit submission_service(const std::string& script, std::vector<std::string> hosts = {"submit-022.invalid"})
      : record_(sandbox_path("submission_service")) {
    const std::string script_file = write_file(sandbox_path("submission_script.json"), script);
    const std::string port_file = sandbox_path("submission_service.port");
    std::vector<std::string> args = {"python3",     QEL_SUPPORT_DIR "/submission_service.py",
                                     "--port",      "0",
                                     "--record",    record_,
                                     "--script",    script_file,
                                     "--proto-dir", QEL_PROTO_SOURCE_DIR,
                                     "--port-file", port_file};
    for (const std::string& host : hosts) {
      args.push_back("--host");
      args.push_back(host);
    }
    start(args);
    wait_for_port(port_file);
  }
  submission_service(const submission_service&) = delete;
  submission_service& operator=(const submission_service&) = delete;
  ~submission_service() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  // 0 when the service did not come up.
  int port() const { return port_; }
  const std::string& record() const { return record_; }
  // The CA that signed the service's certificate.
  std::string ca_file() const { return record_ + "/ca.pem"; }
  std::string file(const std::string& name) const { return read_file(record_ + "/" + name); }

  // One object per request received, in order.
  std::vector<Json::Value> requests() const {
    std::vector<Json::Value> entries;
    std::ifstream lines(record_ + "/requests.jsonl");
    Json::CharReaderBuilder builder;
    for (std::string line; std::getline(lines, line);) {
      Json::Value entry;
      std::string errors;
      std::istringstream in(line);
      if (Json::parseFromStream(builder, in, &entry, &errors)) entries.push_back(entry);
    }
    return entries;
  }

  // The value of a header of a recorded request, or empty.
  static std::string header(const Json::Value& entry, const std::string& name) {
    for (const Json::Value& pair : entry["headers"])
      if (pair[0].asString() == name) return pair[1].asString();
    return {};
  }

 private:
  void start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }

  // The service writes its port once it listens (after making its certificates).
  void wait_for_port(const std::string& port_file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(port_file);
      if (in >> port_) return;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::string record_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qel::test
