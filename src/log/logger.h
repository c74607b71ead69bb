// The logger: takes records (level, call site, message), stamps them with time, process and
// thread, and writes them to up to four sinks: the debugger output, a console stream, a log
// file rotated by size, and an in-memory list of recent records. Writing is synchronous: the
// logging thread formats and writes its own line. Records logged while no file is open are
// queued (the newest 1,024) and reach the file with the first record after it opens.
#pragma once

#include <atomic>
#include <boost/lockfree/queue.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/levels.h"
#include "log/log_file.h"
#include "log/log_stream.h"
#include "log/logger_interface.h"

namespace qel::log {

class Logger : public mi::Exportable<ILogger>, public std::enable_shared_from_this<Logger> {
 public:
  // Loggers are always owned by shared pointers (MakeStream hands out a reference to itself).
  static std::shared_ptr<Logger> Create();

  Logger();
  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The exported-object query is not supported by the logger: qel::exceptions::error 120.
  std::uint32_t Query() const override;

  void LogException(Level level, const LogSite& site, const std::exception& exception, std::wstring_view text) override;
  void LogException(Level level, const LogSite& site, const std::exception& exception, std::string_view text) override;
  void Log(Level level, const LogSite& site, std::wstring_view text) override;
  void Log(Level level, const LogSite& site, std::string_view text) override;
  // The level test is inline: a disabled statement takes no reference to the logger, allocates
  // nothing and makes no call.
  LogStream MakeStream(Level level, const LogSite& site) final {
    if (!Enabled(level)) return LogStream::Disabled(level, site);
    return MakeEnabledStream(level, site);
  }
  std::string DescribeException(const std::exception& exception) override;
  void SetMemoryLog(Level level, std::uint64_t limit) override;
  void SetDebugOutputLevel(Level level) override;
  Level GetFileLevel() override;
  void SetFileLevel(Level level) override;
  void SetFlushLevel(Level level) override;
  void SetLogFile(const wchar_t* path, std::int64_t size_limit, Level level) override;
  void SetConsole(std::FILE* stream, Level level) override;
  std::vector<std::vector<std::wstring>> GetMemoryRecords() override;
  void StartAsyncWriter() override;
  bool IsEnabled(Level level) override;
  std::wstring GetFilePath() override;

  // Before every file line: rotates the file once it has reached the size limit and opens the
  // log path anew. Errors propagate (the caller loses that record's file line).
  void RotateIfNeeded();

 protected:
  // The logging of a ready text, without the enabled test (the private logger's texts go here).
  void LogText(Level level, const LogSite& site, std::string_view text) noexcept;

 private:
  struct Writer;
  static constexpr std::size_t kQueueCapacity = 1024;
  static constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

  bool Enabled(Level level) const {
    if (level >= debug_output_level_.load(std::memory_order_relaxed)) return true;
    if (level >= file_level_.load(std::memory_order_relaxed)) return true;
    return console_.load(std::memory_order_relaxed) != nullptr &&
           level >= console_level_.load(std::memory_order_relaxed);
  }
  LogStream MakeEnabledStream(Level level, const LogSite& site);
  LogRecord MakeRecord(Level level, const LogSite& site, std::string_view text) const;
  void Dispatch(LogRecord&& record);
  // One line on the console, when one is set: the log file at `path` could not be opened, and why.
  void ReportRefusedFile(const std::wstring& path, const std::exception& failure) noexcept;
  void WriteImmediate(const LogRecord& record);
  void WriteFileSinks(const LogRecord& record);
  void WriteFileSinks(const LogRecord& record, detail::shared_file file);
  void WriteFileLine(const LogRecord& record, detail::shared_file file);
  detail::shared_file RotateIfNeeded(detail::shared_file file);
  void AppendToMemory(const LogRecord& record);
  void DrainQueueToFile();
  void Enqueue(std::unique_ptr<LogRecord> record);
  std::unique_ptr<LogRecord> PopQueued();
  detail::shared_file CurrentFile() const;
  void WakeWriter(bool stop);
  void WriterLoop();

  boost::lockfree::queue<LogRecord*, boost::lockfree::capacity<kQueueCapacity>> queue_;

  std::mutex memory_lock_;
  std::list<LogRecord> memory_;  // guarded by memory_lock_
  std::atomic<Level> memory_level_{level::off};
  std::atomic<std::uint64_t> memory_limit_{kNoLimit};

  std::atomic<Level> debug_output_level_{level::error};
  std::atomic<std::FILE*> console_{nullptr};
  std::atomic<Level> console_level_{level::info};

  mutable std::mutex file_lock_;
  detail::shared_file file_;  // guarded by file_lock_; empty while no file is open
  std::wstring file_path_;    // guarded by file_lock_
  std::atomic<std::int64_t> file_size_limit_{4'194'304};
  std::atomic<Level> file_level_{level::info};
  std::atomic<Level> flush_level_{level::off};

  std::unique_ptr<Writer> writer_block_;
  std::atomic<Writer*> writer_{nullptr};
};

}  // namespace qel::log
