// Small helpers the tests share: streams, files and times.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <istream>
#include <sstream>
#include <string>

namespace qel::test {

// Everything left in `stream`.
inline std::string read_all(std::istream& stream) {
  std::ostringstream out;
  out << stream.rdbuf();
  return out.str();
}

// Whether anything (a link included, not followed) stands at `path`.
inline bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Now, in seconds since 1970.
inline std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// FILETIME units (100 ns).
namespace filetime {
inline constexpr std::int64_t kSecond = 10'000'000;
inline constexpr std::int64_t kMinute = 60 * kSecond;
inline constexpr std::int64_t kDay = 1440 * kMinute;
}  // namespace filetime

}  // namespace qel::test
