// A logger whose messages cannot be read in the file at a glance: each gets a random prefix, is
// combined with a fixed table and written as base64 behind "~". The line's prefix and the
// thread's context stay readable.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace qel::log {

class PrivateLogger : public Logger {
 public:
  static std::shared_ptr<PrivateLogger> Create();

  void LogException(Level level, const LogSite& site, const std::exception& exception, std::wstring_view text) override;
  void LogException(Level level, const LogSite& site, const std::exception& exception, std::string_view text) override;
  void Log(Level level, const LogSite& site, std::wstring_view text) override;
  void Log(Level level, const LogSite& site, std::string_view text) override;
};

namespace detail {
// "~" and the base64 of (prefix + text, "\n" continued by 64 blanks) XOR the table.
std::string scramble(std::string_view text);
}  // namespace detail

}  // namespace qel::log
