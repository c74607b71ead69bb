// The interface of every logger, in the slot order the log module's clients rely on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "log/levels.h"
#include "log/log_stream.h"
#include "mi/interfaces.h"

namespace qel::log {

// An exported framework interface (qel::mi::IExportable through qel::InterfaceBase).
class ILogger : public InterfaceBase {
 public:
  virtual std::uint32_t InterfaceVersion(mi::interface_tag<ILogger>) const { return 1; }

  // Slots 0 to 3 return at once when the level is not enabled, and never throw.
  // The text, "\n" when it is not empty, and the exception's text form, as one record.
  virtual void LogException(Level level, const LogSite& site, const std::exception& exception,
                            std::wstring_view text) = 0;
  virtual void LogException(Level level, const LogSite& site, const std::exception& exception,
                            std::string_view text) = 0;
  virtual void Log(Level level, const LogSite& site, std::wstring_view text) = 0;
  virtual void Log(Level level, const LogSite& site, std::string_view text) = 0;
  virtual LogStream MakeStream(Level level, const LogSite& site) = 0;
  virtual std::string DescribeException(const std::exception& exception) = 0;
  // Setters take levels 0 to 9 (9: off), else error 87.
  virtual void SetMemoryLog(Level level, std::uint64_t limit) = 0;
  virtual void SetDebugOutputLevel(Level level) = 0;
  virtual Level GetFileLevel() = 0;
  virtual void SetFileLevel(Level level) = 0;
  virtual void SetFlushLevel(Level level) = 0;
  // Level 0 to 8; a null path or a negative limit is 87. Other failures go to the debugger
  // output only, and the previous file stays.
  virtual void SetLogFile(const wchar_t* path, std::int64_t size_limit, Level level) = 0;
  virtual void SetConsole(std::FILE* stream, Level level) = 0;
  // Rows of six wide strings: time, level name, module, process, thread, message.
  virtual std::vector<std::vector<std::wstring>> GetMemoryRecords() = 0;
  virtual void StartAsyncWriter() = 0;
  virtual bool IsEnabled(Level level) = 0;
  virtual std::wstring GetFilePath() = 0;
};

}  // namespace qel::log

QEL_INTERFACE_IDENTITY(qel::log::ILogger, 1);
