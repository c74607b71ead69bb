// Test support for components that log: while a log_capture lives, the log module's current
// logger is a fresh one that keeps every record (all levels) in memory, so a test can look for
// the exact entries the code under test wrote. The logger writes its file into the sandbox.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "log/levels.h"
#include "log/log_module.h"
#include "log/logger.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::log::test {

struct captured_record {
  std::string level;    // "debug", "info", "notice", "warning", "error", "fatal", ...
  std::string module;   // "bug_report", "settings", ...
  std::string message;  // UTF-8, the exception report included
};

class log_capture {
 public:
  log_capture() {
    previous_ = detail::AcquireLogModule()->GetLogger();
    logger_->SetLogFile(root::to_wide(qel::test::sandbox_path("captured.log")).c_str(), 1 << 24, level::debug);
    logger_->SetMemoryLog(level::debug, 1u << 20);
    detail::AcquireLogModule()->SetLogger(logger_);
  }
  ~log_capture() { detail::AcquireLogModule()->SetLogger(previous_); }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  std::vector<captured_record> records() const {
    std::vector<captured_record> result;
    for (const auto& row : logger_->GetMemoryRecords())
      result.push_back({root::to_narrow(row[1]), root::to_narrow(row[2]), root::to_narrow(row[5])});
    return result;
  }

  // The messages at `level_text` (empty: any level) on `module` (empty: any module).
  std::vector<std::string> messages(const std::string& level_text = {}, const std::string& module = {}) const {
    std::vector<std::string> result;
    for (const auto& record : records())
      if ((level_text.empty() || record.level == level_text) && (module.empty() || record.module == module))
        result.push_back(record.message);
    return result;
  }

  // Whether some record at `level_text` holds `text` in its message.
  bool contains(const std::string& level_text, const std::string& text) const {
    for (const auto& message : messages(level_text))
      if (message.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::shared_ptr<ILogger> previous_;
  std::shared_ptr<Logger> logger_ = Logger::Create();
};

}  // namespace qel::log::test
