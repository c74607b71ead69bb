// Loopback servers for the HTTP client's tests and benchmarks: a child process (the Python test
// server, the CONNECT proxy, `openssl s_server`) started with its arguments and ended with the
// test, and the test certificates made by `make_test_certs`.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qel::test {

// The folder of the shared test tools (https_test_server.py, connect_proxy.py, make_test_certs).
std::string support_dir();

struct test_certificates {
  std::string ca;        // the authority's certificate (what SSL_CERT_FILE names)
  std::string leaf;      // valid for the names given and 127.0.0.1
  std::string leaf_key;
  std::string other_leaf;  // the same authority, for "other.invalid" only
  std::string other_key;
};
// Makes a fresh authority and leaves in `dir`; throws std::runtime_error when openssl fails.
test_certificates make_test_certificates(const std::string& dir, const std::vector<std::string>& names);

// A free TCP port on 127.0.0.1 (bound and released; another process could take it meanwhile).
int free_loopback_port();

class loopback_process {
 public:
  // Starts argv[0] (searched in PATH) and waits (up to 20 s) for a line of its standard output
  // that begins with `ready_prefix` (empty: the first line, which must be the port number).
  loopback_process(const std::vector<std::string>& argv, const std::string& ready_prefix = "");
  loopback_process(const loopback_process&) = delete;
  loopback_process& operator=(const loopback_process&) = delete;
  ~loopback_process();

  bool started() const { return started_; }
  // The port the first line named (0 when the process was started with a ready prefix).
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int port_ = 0;
  bool started_ = false;
};

// The Python test server over TLS (or plain HTTP) with a record folder and a script file.
class https_test_server {
 public:
  https_test_server(const test_certificates& certificates, const std::string& record_dir, const std::string& script_file,
                    bool plain = false, bool discard_bodies = false);
  bool started() const { return process_.started(); }
  int port() const { return process_.port(); }
  // Replaces the script (read again by the server for every request).
  void set_script(const std::string& json) const;
  std::string record(int number, const std::string& suffix) const;
  const std::string& record_dir() const { return record_dir_; }

 private:
  std::string record_dir_;
  std::string script_file_;
  loopback_process process_;
};

}  // namespace qel::test
