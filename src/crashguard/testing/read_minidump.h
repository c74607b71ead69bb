// The tests' independent reader of dump files: read_minidump.py (beside this file), written
// from the format's public layout, run on a file; its "key: value" lines as a map.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "sandbox.h"

namespace qel::crashguard::testing {

using DumpFields = std::map<std::string, std::string>;

inline DumpFields ReadDump(const std::string& path) {
  int status = 0;
  const std::string output =
      test::run_command("python3 '" QEL_CRASHGUARD_TESTING_DIR "/read_minidump.py' '" + path + "'", &status);
  EXPECT_EQ(status, 0) << output;
  DumpFields fields;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(": ");
    if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return fields;
}

// Reads every byte of a marker text, so that its pages are present in this process: a full
// dump holds the present pages only, and a constant nobody has read yet may lie in a page of
// the executable that was never loaded.
inline void TouchMarker(const char* text) {
  for (const volatile char* at = text; *at != '\0'; ++at) {
  }
}

}  // namespace qel::crashguard::testing
