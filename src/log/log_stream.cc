#include "log/log_stream.h"

#include "log/logger_interface.h"
#include "log/thread_spare.h"
#include "root/text.h"

namespace qel::log {
namespace {

using spare_stream = detail::thread_spare<std::unique_ptr<std::ostringstream>>;

// A stream with its locale costs as much to build as the rest of a line: each thread keeps one.
// Buffers grown past this are not kept, so a thread holds no large buffer for one long text.
constexpr std::size_t kKeptCapacity = 4096;

std::unique_ptr<std::ostringstream> take_stream() {
  std::unique_ptr<std::ostringstream> stream = spare_stream::take();
  return stream ? std::move(stream) : std::make_unique<std::ostringstream>();
}

// Empty again, with the formatting a new stream has (manipulators of the last statement reset).
void give_back(std::unique_ptr<std::ostringstream> stream) noexcept {
  std::string text = std::move(*stream).str();
  if (text.capacity() > kKeptCapacity) return;
  text.clear();
  stream->str(std::move(text));
  stream->clear();
  stream->flags(std::ios_base::skipws | std::ios_base::dec);
  stream->precision(6);
  stream->width(0);
  stream->fill(' ');
  spare_stream::give_back(std::move(stream));
}

}  // namespace

LogStream::LogStream(std::shared_ptr<ILogger> logger, Level level, const LogSite& site)
    : logger_(std::move(logger)), level_(level), site_(site) {
  try {
    enabled_ = logger_ && logger_->IsEnabled(level_);
    if (enabled_) text_ = take_stream();
  } catch (const std::exception&) {
    enabled_ = false;
  }
}

LogStream::LogStream(LogStream&& other) noexcept
    : logger_(std::move(other.logger_)),
      level_(other.level_),
      site_(other.site_),
      exception_(other.exception_),
      text_(std::move(other.text_)),
      enabled_(std::exchange(other.enabled_, false)) {}

void LogStream::Finish() noexcept {
  if (!logger_) return;
  try {
    const std::string_view text = text_->view();
    if (exception_ != nullptr)
      logger_->LogException(level_, site_, *exception_, text);
    else
      logger_->Log(level_, site_, text);
  } catch (const std::exception&) {
    // a statement never throws to the code that logs
  }
  give_back(std::move(text_));
}

LogStream& LogStream::operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
  if (enabled_) insert([&](std::ostream& os) { os << manipulator; });
  return *this;
}

LogStream& LogStream::operator<<(const wchar_t* text) {
  if (enabled_ && text != nullptr) insert_wide(text);
  return *this;
}

LogStream& LogStream::operator<<(const std::wstring& text) {
  if (enabled_) insert_wide(text);
  return *this;
}

LogStream& LogStream::operator<<(std::wstring_view text) {
  if (enabled_) insert_wide(text);
  return *this;
}

LogStream& LogStream::operator<<(wchar_t character) {
  if (enabled_) insert_wide(std::wstring_view(&character, 1));
  return *this;
}

LogStream& LogStream::AttachException(const std::exception& exception) {
  if (enabled_) exception_ = &exception;
  return *this;
}

void LogStream::insert_wide(std::wstring_view text) noexcept {
  insert([&](std::ostream& os) { os << root::to_narrow(text); });
}

}  // namespace qel::log
