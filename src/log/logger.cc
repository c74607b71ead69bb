/*
 * Turns each log call into a stamped record and carries it to the sinks. The logging thread tests
 * the level, builds the record and passes it to Dispatch, which writes it at once or queues it.
 * Without a writer thread, the debugger and console get the line immediately, and the record waits
 * in the queue only while no file is open. After StartAsyncWriter the logging thread just queues
 * and wakes, and WriterLoop does all the writing. Levels and limits are atomics read per record,
 * while the file, the memory list and the wake flags each have their own mutex.
 */
#include "log/logger.h"

#include <algorithm>
#include <system_error>

#include "log/context.h"
#include "log/line_format.h"
#include "log/log_client.h"
#include "log/testing.h"
#include "log/thread_spare.h"
#include "platform/debugapi.h"
#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/processthreadsapi.h"
#include "platform/sysinfoapi.h"
#include "platform/thread_start.h"
#include "platform/timezoneapi.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "root/exceptions.h"
#include "root/files.h"
#include "root/strings.h"
#include "root/system_message.h"
#include "root/text.h"

namespace qel::log {
namespace {

namespace p = qel::platform;

std::atomic<testing::stamp_source> g_stamp_source{nullptr};

using line_buffer = detail::thread_spare<std::string>;
// A thread keeps its line buffer unless one long message grew it past this.
constexpr std::size_t kKeptLineCapacity = 4096;

testing::record_stamp stamp_now() {
  // A source that is set replaces the whole stamp: time, process and thread.
  if (auto source = g_stamp_source.load(std::memory_order_acquire)) return source();
  testing::record_stamp stamp{};
  p::GetSystemTimeAsFileTime(&stamp.time);
  stamp.process_id = p::GetCurrentProcessId();
  stamp.thread_id = p::GetCurrentThreadId();
  return stamp;
}

// GetFullPathNameW returns the length without the terminator when the path fits, else the size
// needed with it. A path of 300 characters makes the first call, with 260, return 301; the second
// call then returns 300, which is below 301, and the buffer is cut to that.
std::wstring full_path_of(const wchar_t* path) {
  std::wstring buffer(p::MAX_PATH, L'\0');
  for (;;) {
    const p::DWORD length = p::GetFullPathNameW(path, static_cast<p::DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0) throw std::system_error(static_cast<int>(p::GetLastError()), std::system_category());
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(length);
  }
}

// The system's text of the failure's Windows code, else the failure's own text.
std::string error_text(const std::exception& failure) {
  // Stays -1 when the failure carries no code. Codes of zero or below go to what(), and so does a
  // code the system has no text for; code 5 gives the system's text followed by " (5)".
  std::int64_t code = -1;
  if (const auto* error = dynamic_cast<const exceptions::error*>(&failure)) code = error->code();
  if (const auto* error = dynamic_cast<const std::system_error*>(&failure)) code = error->code().value();
  const std::wstring text = code <= 0 ? std::wstring() : root::system_message(static_cast<std::uint32_t>(code));
  if (text.empty()) return failure.what();
  return root::to_narrow(text) + " (" + std::to_string(code) + ")";
}

// FileTimeToSystemTime applies no time zone, so the UTC time taken by stamp_now is shown as UTC.
// Fields are padded with zeros: 7 milliseconds read ".007".
std::wstring memory_time(const p::FILETIME& time) {
  p::SYSTEMTIME st{};
  if (!p::FileTimeToSystemTime(&time, &st))
    throw std::system_error(static_cast<int>(p::GetLastError()), std::system_category());
  std::wstring text;
  root::sprintf(text, L"%04hu-%02hu-%02hu %02hu:%02hu:%02hu.%03hu", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                st.wSecond, st.wMilliseconds);
  return text;
}

}  // namespace

#if QEL_TEST_HOOKS
namespace testing {
void set_stamp_source(stamp_source source) { g_stamp_source.store(source, std::memory_order_release); }
}  // namespace testing
#endif  // QEL_TEST_HOOKS

// What the logging threads share with the writer thread. wake is the condition waited for, and
// stop is set once, by the destructor.
struct Logger::Writer {
  bool wake = false;  // guarded by lock
  bool stop = false;  // guarded by lock
  std::mutex lock;
  std::condition_variable wakeup;
  std::thread thread;
};

std::shared_ptr<Logger> Logger::Create() { return std::make_shared<Logger>(); }

// Announces the default levels of the two sinks that are on from the start; the console has no
// stream yet, so its level is announced in SetConsole.
Logger::Logger() {
  detail::note_enabled_level(debug_output_level_.load());
  detail::note_enabled_level(file_level_.load());
}

std::uint32_t Logger::Query() const {
  throw exceptions::error(static_cast<std::int32_t>(p::ERROR_CALL_NOT_IMPLEMENTED));
}

// The writer must be joined first, since its loop uses the queue and the members. The queue holds
// raw pointers, so what is left in it is popped to free it; these records are not written.
Logger::~Logger() {
  if (writer_block_) {
    WakeWriter(true);
    if (writer_block_->thread.joinable()) writer_block_->thread.join();
  }
  while (PopQueued()) {
  }
}

// --- logging -------------------------------------------------------------------------------

bool Logger::IsEnabled(Level level) { return Enabled(level); }

void Logger::Log(Level level, const LogSite& site, std::string_view text) {
  if (!IsEnabled(level)) return;
  LogText(level, site, text);
}

void Logger::Log(Level level, const LogSite& site, std::wstring_view text) {
  if (!IsEnabled(level)) return;
  try {
    LogText(level, site, root::to_narrow(text));
  } catch (const std::exception&) {
    // logging never throws; the record is lost
  }
}

void Logger::LogException(Level level, const LogSite& site, const std::exception& exception, std::string_view text) {
  if (!IsEnabled(level)) return;
  try {
    // Text "open failed" gives that text, a line break and the description; empty text gives the
    // description alone, without a blank first line.
    std::string message(text);
    if (!message.empty()) message += "\n";
    message += exceptions::describe(exception);
    LogText(level, site, message);
  } catch (const std::exception&) {
  }
}

void Logger::LogException(Level level, const LogSite& site, const std::exception& exception, std::wstring_view text) {
  if (!IsEnabled(level)) return;
  try {
    // The qualified name bypasses virtual dispatch, so an override in a derived class is not
    // entered from here. The converted string lives until the call returns.
    Logger::LogException(level, site, exception, std::string_view(root::to_narrow(text)));
  } catch (const std::exception&) {
  }
}

void Logger::LogText(Level level, const LogSite& site, std::string_view text) noexcept {
  try {
    Dispatch(MakeRecord(level, site, text));
  } catch (const std::exception&) {
    // logging never throws; the record is lost
  }
}

LogRecord Logger::MakeRecord(Level level, const LogSite& site, std::string_view text) const {
  LogRecord record;
  record.level = level;
  record.site = site;
  // The context, like the stamp below, is taken on the logging thread. Read later by the writer
  // thread, both would describe the writer instead of the caller.
  record.message = detail::build_message(context::current(), site.module_name(), text);
  const testing::record_stamp stamp = stamp_now();
  record.time = stamp.time;
  record.process_id = stamp.process_id;
  record.thread_id = stamp.thread_id;
  return record;
}

// A record written at once stays on the stack; only a queued one is allocated.
void Logger::Dispatch(LogRecord&& record) {
  if (writer_.load(std::memory_order_acquire) == nullptr) {
    // The debugger and console do not wait for a file. A record queued below for lack of one has
    // already had this step, so DrainQueueToFile runs the file sinks only.
    WriteImmediate(record);
    if (writer_.load(std::memory_order_acquire) == nullptr) {
      if (detail::shared_file file = CurrentFile()) {
        // Older queued records go first, so that they come before this one in the file.
        DrainQueueToFile();
        WriteFileSinks(record, std::move(file));
        return;
      }
    }
  }
  // Queue first, wake second: a writer woken before the push could find the queue empty and go
  // back to sleep.
  Enqueue(std::make_unique<LogRecord>(std::move(record)));
  if (writer_.load(std::memory_order_acquire) != nullptr) WakeWriter(false);
}

void Logger::WriteImmediate(const LogRecord& record) {
  const bool to_debugger = record.level >= debug_output_level_.load(std::memory_order_relaxed);
  std::FILE* console = console_.load(std::memory_order_relaxed);
  const bool to_console = console != nullptr && record.level >= console_level_.load(std::memory_order_relaxed);
  if (!to_debugger && !to_console) return;
  // Formatted once for both sinks, and only after at least one of them wants the record.
  const std::string line = detail::format_line(record, "\n");
  if (to_debugger) p::OutputDebugStringA(line.c_str());
  if (to_console) {
    std::fwrite(line.data(), 1, line.size(), console);
    std::fflush(console);
  }
}

// For records that come off the queue. The current file is looked up for each one, so a file set
// in the middle of a drain takes the rest.
void Logger::WriteFileSinks(const LogRecord& record) {
  if (detail::shared_file file = CurrentFile()) WriteFileSinks(record, std::move(file));
}

// `file` is the current file, taken once per line by the caller (each take is a lock).
void Logger::WriteFileSinks(const LogRecord& record, detail::shared_file file) {
  if (record.level >= memory_level_.load(std::memory_order_relaxed)) AppendToMemory(record);
  if (record.level >= file_level_.load(std::memory_order_relaxed)) WriteFileLine(record, std::move(file));
}

void Logger::AppendToMemory(const LogRecord& record) {
  std::lock_guard guard(memory_lock_);
  memory_.push_back(record);
  // The limit counts records and is applied after the append: with a limit of 3, a fourth record
  // pushes out the oldest, and a limit of 0 leaves the list empty. A limit lowered in SetMemoryLog
  // trims the list at the next append, not before.
  const std::uint64_t limit = memory_limit_.load(std::memory_order_relaxed);
  if (limit == kNoLimit) return;
  while (memory_.size() > limit) memory_.pop_front();
}

void Logger::WriteFileLine(const LogRecord& record, detail::shared_file file) {
  // The size is tested before the write, without counting the new line, so a file just under the
  // limit still takes a whole line and ends above it.
  file = RotateIfNeeded(std::move(file));
  if (!file) return;
  // The thread's line buffer, kept between lines; given back also when the write throws.
  struct spare_line {
    std::string text = line_buffer::take();
    ~spare_line() {
      text.clear();
      if (text.capacity() <= kKeptLineCapacity) line_buffer::give_back(std::move(text));
    }
  } line;
  detail::append_line(line.text, record, "\r\n");
  p::DWORD written = 0;
  if (!p::WriteFile(file->get(), line.text.data(), static_cast<p::DWORD>(line.text.size()), &written, nullptr))
    exceptions::throw_last_error();
  // Flushing waits for the disk, so only records at or above the flush level pay for it.
  if (record.level >= flush_level_.load(std::memory_order_relaxed)) p::FlushFileBuffers(file->get());
}

void Logger::RotateIfNeeded() {
  if (detail::shared_file file = CurrentFile()) RotateIfNeeded(std::move(file));
}

// The file to write the next line to: `file` while it is under the limit, else the current
// file after the rotation (another thread may have rotated it already).
detail::shared_file Logger::RotateIfNeeded(detail::shared_file file) {
  const std::int64_t limit = file_size_limit_.load(std::memory_order_relaxed);
  // With the default limit a file of 4,194,303 bytes is still used, and one of 4,194,304 is
  // rotated. This first test is made without file_lock_.
  if (files::get_file_size(file->get()) < limit) return file;
  std::lock_guard guard(file_lock_);
  // Two threads can both find the file full. The second to get the lock sees the fresh, small file
  // here and returns it instead of rotating again.
  if (!file_ || files::get_file_size(file_->get()) < limit) return file_;
  detail::rotate_log_file(file_->get(), file_path_);
  // file_ changes only after the open succeeds; if the rotation or the open throws, the old file
  // stays current.
  file_ = detail::open_log_file(file_path_, false);
  return file_;
}

// The copied pointer keeps the file open for a line in progress, even if another thread replaces
// file_ meanwhile.
detail::shared_file Logger::CurrentFile() const {
  std::lock_guard guard(file_lock_);
  return file_;
}

// --- the record queue ------------------------------------------------------------------------

void Logger::DrainQueueToFile() {
  while (auto record = PopQueued()) WriteFileSinks(*record);
}

// Takes back ownership of the raw pointer that Enqueue gave to the queue; null means the queue was
// empty.
std::unique_ptr<LogRecord> Logger::PopQueued() {
  LogRecord* record = nullptr;
  if (!queue_.pop(record)) return nullptr;
  return std::unique_ptr<LogRecord>(record);
}

// When the queue is full the oldest records give way: the newest 1,024 are kept.
void Logger::Enqueue(std::unique_ptr<LogRecord> record) {
  while (!queue_.push(record.get())) PopQueued();
  // Given up only after a successful push, when the queue owns the record. Until then the
  // unique_ptr would still free it.
  record.release();
}

// --- the writer thread -----------------------------------------------------------------------

void Logger::StartAsyncWriter() {
  if (writer_block_) return;  // a second start is ignored
  // Must be set before the thread starts, because WriterLoop reads it at once.
  writer_block_ = std::make_unique<Writer>();
  try {
    writer_block_->thread = p::start_thread([this] { WriterLoop(); });
  } catch (const std::system_error&) {
    // Cleared so that a later call can try again instead of being taken for a second start.
    writer_block_.reset();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  // Published last: until this store, Dispatch keeps writing on the logging thread. The release
  // pairs with the acquire loads there.
  writer_.store(writer_block_.get(), std::memory_order_release);
}

// Needs writer_block_ to exist. The flag changes under the lock, so a wake cannot fall between the
// writer's test and its sleep. While wake is still true, the writer has yet to act on the earlier
// notice, so a burst of records costs one notification and a stop request needs no second one.
void Logger::WakeWriter(bool stop) {
  Writer* writer = writer_block_.get();
  std::lock_guard guard(writer->lock);
  if (stop) writer->stop = true;
  if (!writer->wake) {
    writer->wake = true;
    writer->wakeup.notify_one();
  }
}

// A stop request still drains everything queued before it.
void Logger::WriterLoop() {
  Writer* writer = writer_block_.get();  // set before the thread started
  std::unique_lock lock(writer->lock);
  for (;;) {
    writer->wakeup.wait(lock, [&] { return writer->wake; });
    if (writer->stop && queue_.empty()) return;
    // Cleared before the drain, so a record queued during it sets the flag again and is not
    // missed. On stop it stays true: with three records left, one pass writes them, and the next
    // passes the wait without sleeping, finds the queue empty and returns.
    if (!writer->stop) writer->wake = false;
    // Released while writing, so logging threads that call WakeWriter do not wait for the disk.
    lock.unlock();
    while (auto record = PopQueued()) {
      // Caught per record: a failed write loses that record's remaining sinks, and the loop goes
      // on. An exception leaving the thread would end the process.
      try {
        WriteImmediate(*record);
        WriteFileSinks(*record);
      } catch (const std::exception&) {
      }
    }
    lock.lock();
  }
}

// --- settings --------------------------------------------------------------------------------

LogStream Logger::MakeEnabledStream(Level level, const LogSite& site) {
  // shared_from_this needs a shared owner and throws std::bad_weak_ptr without one. The stream's
  // reference keeps the logger alive until the statement ends.
  return LogStream(shared_from_this(), level, site);
}

std::string Logger::DescribeException(const std::exception& exception) { return exceptions::describe(exception); }

// Unlike the other sinks, this level is not part of the Enabled test. A debug level here does not
// let debug records in by itself; the debugger, file or console level must admit them first.
void Logger::SetMemoryLog(Level level, std::uint64_t limit) {
  check_level(level);
  memory_level_.store(level);
  memory_limit_.store(limit);
}

void Logger::SetDebugOutputLevel(Level level) {
  check_level(level);
  debug_output_level_.store(level);
  detail::note_enabled_level(level);
}

Level Logger::GetFileLevel() { return file_level_.load(); }

void Logger::SetFileLevel(Level level) {
  check_level(level);
  file_level_.store(level);
  detail::note_enabled_level(level);
}

void Logger::SetFlushLevel(Level level) {
  check_level(level);
  flush_level_.store(level);
}

// A null stream turns the console off. The logger never closes the stream, so the caller must keep
// it open for as long as it is set.
void Logger::SetConsole(std::FILE* stream, Level level) {
  check_level(level);
  console_level_.store(level);
  console_.store(stream);
  if (stream != nullptr) detail::note_enabled_level(level);
}

// Bad arguments throw to the caller, but a file that cannot be opened does not: it is reported,
// and the previous file, path and limit stay in use.
void Logger::SetLogFile(const wchar_t* path, std::int64_t size_limit, Level level) {
  check_level(level, level::fatal);
  if (path == nullptr || size_limit < 0) throw exceptions::error(static_cast<std::int32_t>(p::ERROR_INVALID_PARAMETER));
  // Starts as the path given, so the report has a name to show even when the full path cannot be
  // found.
  std::wstring shown = path;
  try {
    const std::wstring full_path = full_path_of(path);
    shown = full_path;
    // Opened before the lock is taken, so logging threads are not held up by the open.
    detail::shared_file file = detail::open_log_file(full_path, false);
    std::lock_guard guard(file_lock_);
    file_ = std::move(file);
    file_path_ = full_path;
    file_size_limit_.store(size_limit);
    SetFileLevel(level);
  } catch (const std::exception& e) {
    // The text and the code: a refused file must say why and which.
    p::OutputDebugStringA((exceptions::describe(e) + "\n").c_str());
    ReportRefusedFile(shown, e);
  }
}

// Mended: the debugger output was the only word of it, so a console user saw the records go
// on without a file and nothing saying why. The console hears it too, with the path.
void Logger::ReportRefusedFile(const std::wstring& path, const std::exception& failure) noexcept {
  // The console level is not consulted: the report appears whenever a stream is set.
  std::FILE* console = console_.load(std::memory_order_relaxed);
  if (console == nullptr) return;
  try {
    const std::string line =
        "The log file '" + root::to_narrow(path) + "' could not be opened: " + error_text(failure) + "\n";
    std::fwrite(line.data(), 1, line.size(), console);
    std::fflush(console);
  } catch (const std::exception&) {
  }
}

std::wstring Logger::GetFilePath() {
  std::lock_guard guard(file_lock_);
  return file_path_;
}

// One row per record, oldest first: time, level, module, process, thread, message. The lock is
// held throughout, so threads adding to the memory list wait until the copy is done.
std::vector<std::vector<std::wstring>> Logger::GetMemoryRecords() {
  std::vector<std::vector<std::wstring>> rows;
  std::lock_guard guard(memory_lock_);
  rows.reserve(memory_.size());
  for (const LogRecord& record : memory_) {
    rows.push_back({memory_time(record.time), root::to_wide(level_name(record.level)),
                    root::to_wide(record.site.module_name()), std::to_wstring(record.process_id),
                    std::to_wstring(record.thread_id), root::to_wide(record.message)});
  }
  return rows;
}

}  // namespace qel::log
