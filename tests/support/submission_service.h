// The loopback submission service (submission_service.py) as a child process of a test: started
// on a free port of 127.0.0.1 with a script of answers and a server certificate of the test
// authority (loopback_server.h), ended with the test. What it received is read back from its
// record folder. The including target defines QEL_PROTO_SOURCE_DIR (the folder of our .proto
// files).
#pragma once

#include <json/json.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "sandbox.h"

namespace qel::test {

class submission_service {
 public:
  // `script` is the JSON text of the answers (see submission_service.py); the service presents
  // `certificate` and `key`. A second service of the same test names its own record folder
  // (`name` in the sandbox), where its script is kept too.
  submission_service(const std::string& script, const std::string& certificate, const std::string& key,
                     const std::string& name = "submission_service")
      : record_(sandbox_path(name)),
        process_(
            {"python3", support_dir() + "/submission_service.py", "--port", "0", "--record", record_, "--script",
             write_file(sandbox_path(name == "submission_service" ? "submission_script.json" : name + ".json"), script),
             "--proto-dir", QEL_PROTO_SOURCE_DIR, "--cert", certificate, "--key", key}) {}

  bool started() const { return process_.started(); }
  int port() const { return process_.port(); }
  const std::string& record() const { return record_; }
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

  // The values of a header of a recorded request, in order of arrival.
  static std::vector<std::string> headers(const Json::Value& entry, const std::string& name) {
    std::vector<std::string> values;
    for (const Json::Value& pair : entry["headers"])
      if (pair[0].asString() == name) values.push_back(pair[1].asString());
    return values;
  }

 private:
  std::string record_;
  loopback_process process_;
};

}  // namespace qel::test
