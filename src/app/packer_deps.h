// PROVISIONAL: what the packer takes from components that are still being built, each behind one
// small function so that the merge of that component replaces a body here, not the packer:
//   - the log client (log levels 0 debug, 5 warning, 7 error; module "bug_report"),
//   - the application's options (`debug` and `logpath`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qel::bugreport::deps {

enum log_level : int { log_debug = 0, log_warning = 5, log_error = 7 };

// Writes one log record of the packer. Never throws.
void log(int level, const std::string& message);

// The options the packer reads.
struct packer_options {
  bool debug = false;    // make debug copies of uploaded bodies
  std::wstring logpath;  // where "lastsubmit.tar.gz" goes
};
const packer_options& options();

namespace testing {
// Test hooks: receive the log records, set the options.
void set_log_sink(std::function<void(int, const std::string&)> sink);
void set_options(const packer_options& options);
}  // namespace testing

}  // namespace qel::bugreport::deps
