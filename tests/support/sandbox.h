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

}  // namespace qel::test
