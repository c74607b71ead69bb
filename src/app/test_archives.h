// Test helpers: independent readers of what the packer writes (GNU tar, Python's tarfile, gzip,
// pigz) and small fixtures. Header-only; used by the app tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "sandbox.h"

namespace qel::bugreport::testing {

// Every regular file below `dir`, by path relative to it, with its bytes.
inline std::map<std::string, std::string> read_tree(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    files[std::filesystem::relative(entry.path(), dir).string()] = test::read_file(entry.path().string());
  }
  return files;
}

// Deterministic bytes that do not repeat at block boundaries.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return bytes;
}

// Compares without printing megabytes of bytes on failure.
inline void expect_same_files(const std::map<std::string, std::string>& actual,
                              const std::map<std::string, std::string>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (auto a = actual.begin(), e = expected.begin(); a != actual.end(); ++a, ++e) {
    EXPECT_EQ(a->first, e->first);
    EXPECT_TRUE(a->second == e->second) << a->first << ": " << a->second.size() << " bytes, expected "
                                        << e->second.size();
  }
}

// Extracts `archive` (a tar file, or a tar.gz when `gzipped`) into a fresh folder with GNU tar
// and returns the files found there.
inline std::map<std::string, std::string> extract_with_gnu_tar(const std::string& archive, const std::string& dir,
                                                               bool gzipped = false) {
  std::filesystem::create_directories(dir);
  int status = -1;
  // One zero block ends our archives (GNU tar writes two); tar warns about it, nothing more.
  test::run_command(std::string("tar --warning=no-alone-zero-block -x") + (gzipped ? "z" : "") + "f '" + archive +
                        "' -C '" + dir + "' 2>&1",
                    &status);
  EXPECT_EQ(status, 0) << "GNU tar failed on " << archive;
  return read_tree(dir);
}

inline std::map<std::string, std::string> extract_with_python(const std::string& archive, const std::string& dir) {
  std::filesystem::create_directories(dir);
  int status = -1;
  const std::string output = test::run_command(
      "python3 -c 'import sys, tarfile\n"
      "with tarfile.open(sys.argv[1]) as t:\n"
      "    t.extractall(sys.argv[2])' '" +
          archive + "' '" + dir + "' 2>&1",
      &status);
  EXPECT_EQ(status, 0) << "python tarfile failed on " << archive << ": " << output;
  return read_tree(dir);
}

// `tar -tvf` of the archive; the exit status goes to *status.
inline std::string list_with_gnu_tar(const std::string& archive, int* status) {
  return test::run_command("tar --warning=no-alone-zero-block -tvf '" + archive + "' 2>&1", status);
}

// Runs `command` with the file name appended; returns its exit status.
inline int run_on_file(const std::string& command, const std::string& file) {
  int status = -1;
  test::run_command(command + " '" + file + "' 2>&1", &status);
  return status;
}

}  // namespace qel::bugreport::testing
