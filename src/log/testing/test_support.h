// Shared by the log component's tests: a fixed stamp, sites, and reading a log file.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "log/levels.h"
#include "log/testing.h"
#include "platform/windef.h"
#include "sandbox.h"

namespace qel::log::test {

// 2024-05-07 09:15:02.117 UTC, process 4312, thread 9876.
inline constexpr unsigned long long kFixedTime = 133595469021170000ULL;

inline testing::record_stamp fixed_stamp() {
  return {qel::platform::u64_to_filetime(kFixedTime), 4312, 9876};
}

// Fixes the stamp of every record while it lives.
struct fixed_stamp_scope {
  fixed_stamp_scope() { testing::set_stamp_source(&fixed_stamp); }
  ~fixed_stamp_scope() { testing::set_stamp_source(nullptr); }
  fixed_stamp_scope(const fixed_stamp_scope&) = delete;
  fixed_stamp_scope& operator=(const fixed_stamp_scope&) = delete;
};

inline constexpr LogSite kSite = make_site("bug_report", "60E7489C", 42);

// The lines of a file split at "\r\n", after its byte-order mark (which must be there).
inline std::vector<std::string> file_lines(const std::string& path) {
  const std::string content = qel::test::read_file(path);
  if (content.rfind("\xEF\xBB\xBF", 0) != 0) throw std::runtime_error("no byte-order mark in " + path);
  std::vector<std::string> lines;
  std::size_t start = 3;
  while (start < content.size()) {
    const std::size_t end = content.find("\r\n", start);
    if (end == std::string::npos) throw std::runtime_error("a line without CR LF in " + path);
    lines.push_back(content.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace qel::log::test
