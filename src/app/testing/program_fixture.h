// Test support of the program's process tests: the real `bugreport` (or its fault runner) run
// in the test's sandbox against the loopback submission service, with planted dumps and status
// files, and readers of what the runs left (requests, the status file's lines).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/submit_history.h"
#include "env_scope.h"
#include "loopback_server.h"
#include "sandbox.h"
#include "submission_service.h"

namespace qel::bugreport::program_test {

inline std::int64_t WriteSecond(const std::string& path) {
  struct stat facts {};
  EXPECT_EQ(::stat(path.c_str(), &facts), 0) << path;
  return facts.st_mtim.tv_sec;
}

inline void SetWriteSecond(const std::string& path, std::int64_t second) {
  const struct timespec times[2] = {{second, 0}, {second, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

inline std::int64_t NowSecond() { return CurrentTicks() / 10'000'000; }

// A dump is sent once it was last written more than 5 seconds before the run, and only when it
// is not older than the program's file. The dump's time becomes 6 seconds ago; a program file
// linked since then is waited out once (at most those seconds, only right after a build).
inline std::string WrittenAWhileAgo(const std::string& path) {
  const std::int64_t program = std::max(WriteSecond(QEL_BUGREPORT_BINARY), WriteSecond(QEL_FAULT_RUNNER_BINARY));
  const std::int64_t written = std::max(NowSecond() - 6, program);
  while (NowSecond() < written + 6) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SetWriteSecond(path, written);
  return path;
}

struct Outcome {
  int code = -1;
  std::string output;  // standard output and error
  std::string log;     // BugReport.log
};

// Every run has the loopback submission service behind the built-in hosts of every client.
class ProgramRun : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = test::sandbox_path("logs");
    dumps_ = test::sandbox_path("dumps");
    std::filesystem::create_directories(logs_);
    std::filesystem::create_directories(dumps_);
    StartService("{}");
  }

  // Starts the service with a script of answers (see submission_service.py); a service started
  // before ends.
  void StartService(const std::string& script) {
    static const std::vector<std::string> hosts = {"submit-001.invalid", "submit-002.invalid", "submit-010.invalid",
                                                   "submit-022.invalid"};
    if (!authority_) authority_ = test::make_test_certificates(test::sandbox_path("certs"), hosts);
    service_.reset();
    std::filesystem::remove_all(test::sandbox_path("submission_service"));
    service_ = std::make_unique<test::submission_service>(script, authority_->leaf, authority_->leaf_key);
    ASSERT_TRUE(service_->started()) << "the submission service did not start";
    std::string rules;
    for (const std::string& host : hosts) rules += host + ":443:127.0.0.1:" + std::to_string(service_->port()) + ",";
    env_.set("SSL_CERT_FILE", authority_->ca).set("SSL_CERT_DIR", test::sandbox_path("no-cert-dir"));
    env_.set("https_proxy", std::nullopt).set("HTTPS_PROXY", std::nullopt);
    env_.set("QEL_CONNECT_TO", rules + "127.0.0.1:443:127.0.0.1:" + std::to_string(service_->port()));
  }

  // Requests the service received: metadata offers ("/V1/MD") or bodies ("/V1/PD/").
  std::size_t Requests(const std::string& prefix) const {
    std::size_t n = 0;
    for (const Json::Value& request : service_->requests())
      if (request["path"].asString().rfind(prefix, 0) == 0) ++n;
    return n;
  }

  // The stored bodies the service received, in order.
  std::vector<std::string> BodyFiles() const {
    std::vector<std::string> bodies;
    for (const Json::Value& request : service_->requests())
      if (request.isMember("body")) bodies.push_back(service_->record() + "/" + request["body"].asString());
    return bodies;
  }

  std::string Status() const {
    return std::filesystem::exists(logs_ + "/BugReport.status") ? test::read_file(logs_ + "/BugReport.status") : "";
  }

  // A user-mode dump of the product in the dump folder, written a while ago (see WrittenAWhileAgo).
  std::string PlantDump(const std::string& name, std::size_t size = 64 * 1024 + 4) {
    return PlantDumpIn(dumps_, name, size);
  }
  std::string PlantDumpIn(const std::string& folder, const std::string& name, std::size_t size = 64 * 1024 + 4) {
    std::string bytes(size - 4, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    return WrittenAWhileAgo(test::write_file(folder + "/" + name, "MDMP" + bytes));
  }

  Outcome Start(const std::string& arguments, const std::string& binary = QEL_BUGREPORT_BINARY,
                const std::string& log_folder = {}) {
    Outcome run;
    // The program's own HTTP time-outs are an hour: a run that hangs on the service is ended here.
    const std::string command = std::string("cd '") + test::sandbox_root() + "' && QEL_ROOT='" + test::sandbox_root() +
                                "' timeout -k 5 60 " + binary + " " + arguments + " 2>&1";
    run.output = test::run_command(command, &run.code);
    std::ifstream file((log_folder.empty() ? logs_ : log_folder) + "/BugReport.log", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    run.log = text.str();
    return run;
  }
  // `binary` run as the account "nobody" (the command Start takes as its binary).
  static std::string AsNobody(const std::string& binary) {
    return "setpriv --reuid=65534 --regid=65534 --clear-groups '" + binary + "'";
  }
  std::string Common() const { return "--logpath '" + logs_ + "' --path '" + dumps_ + "' "; }
  // The fault runner with `fault`, sending `types` with the gate open.
  Outcome StartWithFault(const std::string& fault, const std::string& types) {
    return Start(fault + " " + Common() + "--silent --send '" + types + "' --guid test-1 --fraction 1",
                 QEL_FAULT_RUNNER_BINARY);
  }

  // Today's records in the status file, so that the daily count is `count`.
  void PlantHistory(int count) {
    std::ofstream status(logs_ + "/BugReport.status", std::ios::binary);
    for (int i = 0; i < count; ++i)
      status << "1|old" << i << ".dmp|" << CurrentTicks() - 10'000'000LL * (i + 1) << "|0\r\n";
  }

  // The program started like Start does, without waiting for it; its output goes to `output`.
  pid_t Launch(const std::string& arguments, const std::string& output) {
    const std::string command = std::string("cd '") + test::sandbox_root() + "' && QEL_ROOT='" + test::sandbox_root() +
                                "' exec " + QEL_BUGREPORT_BINARY + " " + arguments + " > '" + output + "' 2>&1";
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return child;
  }

  // Waits (a bounded time) until the service has recorded `count` requests under `prefix`.
  bool AwaitRequests(const std::string& prefix, std::size_t count) {
    for (int i = 0; i < 3000; ++i) {
      if (Requests(prefix) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits until the service has recorded a request whose path starts with `prefix` (at most
  // 30 seconds).
  bool WaitForRequest(const std::string& prefix) { return AwaitRequests(prefix, 1); }

  // A queued submit's request file `name` in the dump folder (queued submits need that folder to
  // be writable by its owner only) that names `queued`, valid until `until_second` (default: an
  // hour from now).
  std::string PlantRequest(const std::string& name, const std::string& queued, std::int64_t until_second = 0) {
    const std::string path = dumps_ + "/" + name;
    if (until_second == 0) until_second = CurrentTicks() / 10'000'000 + 3600;
    const std::string text = test::write_file(
        test::sandbox_path("request.txt"),
        "client_id: 1\nfile_path: \"" + queued +
            "\"\npayload_metadata: \"\\n\\003abc\"\nretry_until: " + std::to_string(until_second) + "\n");
    int status = -1;
    test::run_command(std::string("protoc --encode=com.bexal.rw.plugins.submit.QueuedSubmit --proto_path=") +
                          QEL_PROTO_SOURCE_DIR + " Queue.proto < '" + text + "' > '" + path + "'",
                      &status);
    EXPECT_EQ(status, 0) << "protoc --encode";
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    return path;
  }

  // A status file of exactly these lines (CR LF each).
  void PlantStatus(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    test::write_file(logs_ + "/BugReport.status", text);
  }

  std::string logs_;
  std::string dumps_;
  std::optional<test::test_certificates> authority_;
  std::unique_ptr<test::submission_service> service_;
  test::env_scope env_;
};

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether a stored body is the whole of `file` once gunzipped (gzip and cmp decide).
inline bool GunzipsTo(const std::string& body, const std::string& file) {
  int differ = -1;
  test::run_command("gzip -dc '" + body + "' | cmp -s - '" + file + "'", &differ);
  return differ == 0;
}

// The lines of a status file, type|name|time|state each, CRLF-ended; a line of another shape
// (or a missing last CRLF) gives a record whose type is "bad".
struct StatusLine {
  std::string type, name, time, state;
};
inline std::vector<StatusLine> StatusLines(const std::string& text) {
  std::vector<StatusLine> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) return lines.push_back({"bad", text.substr(at), "", ""}), lines;
    std::vector<std::string> fields;
    std::istringstream line(text.substr(at, end - at));
    for (std::string field; std::getline(line, field, '|');) fields.push_back(field);
    const bool numeric =
        fields.size() == 4 && !fields[2].empty() && fields[2].find_first_not_of("0123456789") == std::string::npos;
    lines.push_back(numeric ? StatusLine{fields[0], fields[1], fields[2], fields[3]}
                            : StatusLine{"bad", text.substr(at, end - at), "", ""});
    at = end + 2;
  }
  return lines;
}

// Whether the status file holds exactly one record: `type`, a name ending in `name`, `state`.
inline ::testing::AssertionResult HoldsOneRecord(const std::string& status, const std::string& type,
                                                 const std::string& name, const std::string& state) {
  const std::vector<StatusLine> lines = StatusLines(status);
  const bool match = lines.size() == 1 && lines[0].type == type && lines[0].state == state &&
                     lines[0].name.size() >= name.size() &&
                     lines[0].name.compare(lines[0].name.size() - name.size(), name.size(), name) == 0;
  if (match) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status file:\n" << status;
}

// The status file with every record moved `ticks` into the past (one record per line).
inline void MoveStatusBack(const std::string& path, std::int64_t ticks) {
  std::string moved;
  for (const StatusLine& line : StatusLines(test::read_file(path))) {
    ASSERT_NE(line.type, "bad");
    moved +=
        line.type + "|" + line.name + "|" + std::to_string(std::stoll(line.time) - ticks) + "|" + line.state + "\r\n";
  }
  test::write_file(path, moved);
}

}  // namespace qel::bugreport::program_test
