/*
 * Gives each test its own folder and runs the test program. main registers a listener that makes
 * the folder before a test, exports it in the environment and removes it afterwards; the path
 * helpers read the same g_root. A test can also run itself again under strace:
 * run_this_test_traced() starts this executable through run_command() and reads the trace back
 * from the sandbox.
 */
#include "sandbox.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qel::test {
namespace {

// Set at each test's start, or taken from QEL_ROOT on first use where no listener has run. It
// keeps its value after the test's end, when the folder may be gone.
std::string g_root;

class sandbox_listener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    const char* tmp = std::getenv("QEL_TEST_TMP");
    if (tmp == nullptr) tmp = "/tmp";
    std::string pattern = std::string(tmp) + "/qel-test-XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    g_root = pattern;
    std::filesystem::create_directories(g_root + "/tmp");
    ::setenv("QEL_ROOT", g_root.c_str(), 1);
    ::setenv("TMPDIR", (g_root + "/tmp").c_str(), 1);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (std::getenv("QEL_KEEP_SANDBOX") == nullptr && !g_root.empty()) {
      // The overload with an error code does not throw, so a folder that cannot be removed does
      // not end the test run.
      std::error_code ignored;
      std::filesystem::remove_all(g_root, ignored);
    }
  }
};

}  // namespace

// A death test's child runs the test body without the listener: it works in the sandbox of its
// parent, which it inherits through QEL_ROOT.
const std::string& sandbox_root() {
  if (g_root.empty())
    if (const char* inherited = std::getenv("QEL_ROOT")) g_root = inherited;
  return g_root;
}

std::string sandbox_path(const std::string& relative) { return sandbox_root() + "/" + relative; }

std::string write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Only standard output is captured; a command that wants its errors too adds 2>&1. A command ended
// by a signal gives the status -1.
std::string run_command(const std::string& command, int* status) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  std::string output;
  std::array<char, 4096> buffer{};
  // Reads to the end of the output before pclose, which waits for the command to exit.
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) output.append(buffer.data(), n);
  const int rc = ::pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return output;
}

bool in_traced_run() { return std::getenv("QEL_TRACED_RUN") != nullptr; }

// The test body must ask in_traced_run() first and not call this in the second process, which
// would otherwise start a third. That process makes a sandbox of its own, so the trace, kept in
// this one, outlives its cleanup.
std::string run_this_test_traced(const std::string& calls) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  const std::string trace = sandbox_path("traced-run.trace");
  // The tracer stops LeakSanitizer from working: leaks are not looked for under it.
  const std::string command =
      "QEL_TRACED_RUN=1 ASAN_OPTIONS=detect_leaks=0 timeout -k 5 120 strace -f -qq -e trace=" + calls + " -o '" +
      trace + "' '" + std::filesystem::read_symlink("/proc/self/exe").string() + "' --gtest_filter='" + name + "' 2>&1";
  int status = -1;
  const std::string output = run_command(command, &status);
  // strace passes on the exit status of the test process, so a failed expectation there arrives
  // here as well as a timeout.
  if (status != 0) {
    ADD_FAILURE() << "the traced run failed (" << status << "): " << output;
    return {};
  }
  return read_file(trace);
}

}  // namespace qel::test

// The listener is added before RUN_ALL_TESTS so that the first test has a sandbox too; GoogleTest
// owns it from then on.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new qel::test::sandbox_listener);
  return RUN_ALL_TESTS();
}
