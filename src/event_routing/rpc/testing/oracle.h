// The independent oracle of the RPC bridge's tests: testing/oracle.py, run with python3, gives
// bytes built with Python's struct module, and UUID texts and fields from its uuid module.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"

namespace qel::event_routing::rpc::testing {

inline std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The oracle's lines, split at blanks.
inline std::vector<std::vector<std::string>> oracle_lines(const std::string& what) {
  int status = -1;
  const std::string output = qel::test::run_command("python3 " QEL_RPC_TESTING_DIR "/oracle.py " + what, &status);
  EXPECT_EQ(status, 0) << output;
  std::vector<std::vector<std::string>> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (!fields.empty()) lines.push_back(fields);
  }
  return lines;
}

// "<case> <hex>" lines as case -> bytes.
inline std::map<std::string, std::string> oracle_bytes(const std::string& what) {
  std::map<std::string, std::string> cases;
  for (const auto& fields : oracle_lines(what)) cases[fields[0]] = fields.size() > 1 ? from_hex(fields[1]) : "";
  return cases;
}

inline std::vector<std::uint8_t> as_vector(const std::string& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace qel::event_routing::rpc::testing
