#include "log/log_stream.h"

#include "log/logger_interface.h"
#include "root/text.h"

namespace qel::log {

LogStream::LogStream(std::shared_ptr<ILogger> logger, Level level, const LogSite& site)
    : logger_(std::move(logger)), level_(level), site_(site) {
  try {
    enabled_ = logger_ && logger_->IsEnabled(level_);
    if (enabled_) text_.emplace();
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
    const std::string text = text_->str();
    if (exception_ != nullptr)
      logger_->LogException(level_, site_, *exception_, std::string_view(text));
    else
      logger_->Log(level_, site_, std::string_view(text));
  } catch (const std::exception&) {
    // a statement never throws to the code that logs
  }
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
