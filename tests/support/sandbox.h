// Test sandbox: every test gets a fresh QEL_ROOT (and TMPDIR inside it), removed afterwards
// unless QEL_KEEP_SANDBOX is set.
#pragma once

#include <string>

namespace qel::test {

// The current test's QEL_ROOT.
const std::string& sandbox_root();

// A path inside the sandbox (relative is appended after '/').
std::string sandbox_path(const std::string& relative);

// Writes a file (creating folders) and returns its path.
std::string write_file(const std::string& path, const std::string& bytes);

// Reads a whole file; throws std::runtime_error when it cannot.
std::string read_file(const std::string& path);

// Runs a shell command and returns its standard output; the exit status goes to *status.
std::string run_command(const std::string& command, int* status = nullptr);

// Runs the current test again, alone, in a second process of this test executable under strace
// (`calls` as strace's -e trace= takes them) and returns the trace, one system call a line. In
// that process in_traced_run() is true: the test body does there what the trace should show.
// A failed run fails the test and returns "".
std::string run_this_test_traced(const std::string& calls);
bool in_traced_run();

}  // namespace qel::test
