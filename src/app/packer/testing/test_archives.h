// Test helpers: independent readers of what the packer writes (GNU tar, Python's tarfile, gzip,
// pigz) and small fixtures. Header-only; used by the app tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "app/payload.h"
#include "root/exceptions.h"
#include "root/text.h"
#include "rw/client.h"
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

// A text made in memory, with the time the test gives it.
inline std::shared_ptr<PayloadString> string_content(std::wstring name, std::string bytes, std::int64_t ticks = 0) {
  auto content = std::make_shared<PayloadString>(0, std::move(name), std::make_unique<std::istringstream>(bytes));
  content->time = ticks;
  return content;
}

// A file on disk; its size is taken now (or left unknown), its stream opened on demand.
inline std::shared_ptr<PayloadFile> file_content(const std::string& path, bool size_known = true,
                                                 std::int64_t ticks = 0) {
  auto content = std::make_shared<PayloadFile>(0, root::to_wide(path));
  if (!size_known) content->size = -1;
  content->time = ticks;
  return content;
}

// Reads the body to its end with random read sizes, as the upload would; can fail after a number
// of bytes, as a broken connection would.
class DrainingClient : public rw::Client {
 public:
  explicit DrainingClient(unsigned seed = 1, std::size_t fail_after = std::string::npos)
      : random_(seed), fail_after_(fail_after) {}

  void SubmitData(const rw::submit::Response& response, std::shared_ptr<net::IInputStream> body) override {
    EXPECT_EQ(response.dataId, "00ff");
    EXPECT_EQ(body->Size(), net::IInputStream::unknown);
    std::uniform_int_distribution<std::uint64_t> sizes(1, 70000);
    std::string buffer(70000, '\0');
    for (;;) {
      const std::uint64_t n = body->Read(reinterpret_cast<std::uint8_t*>(buffer.data()), sizes(random_));
      if (n == 0) return;
      received.append(buffer.data(), n);
      if (received.size() >= fail_after_) throw exceptions::error(12030, "The connection was cut");
    }
  }

  static rw::submit::Response response() {
    rw::submit::Response answer;
    answer.resolution = 3;
    answer.dataId = "00ff";
    return answer;
  }

  std::string received;

 private:
  std::mt19937 random_;
  std::size_t fail_after_;
};

// Decompresses a gzip file with `gzip -dc`.
inline std::string gunzip(const std::string& file) {
  int status = -1;
  std::string out = test::run_command("gzip -dc '" + file + "'", &status);
  EXPECT_EQ(status, 0) << "gzip -dc failed on " << file;
  return out;
}

// `gzip -t` and `pigz -t` both accept the file.
inline void expect_valid_gzip(const std::string& file) {
  EXPECT_EQ(run_on_file("gzip -t", file), 0) << file;
  EXPECT_EQ(run_on_file("pigz -t", file), 0) << file;
}

}  // namespace qel::bugreport::testing
