// One log statement with stream syntax. The level is tested once, at construction; a disabled
// statement never builds its text, so each insertion then costs one flag test. Nothing here
// throws to the code that logs.
#pragma once

#include <exception>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "log/levels.h"

namespace qel::log {

class ILogger;

namespace detail {
template <typename T>
concept wide_text = std::is_same_v<std::decay_t<T>, wchar_t*> || std::is_same_v<std::decay_t<T>, const wchar_t*> ||
                    std::is_same_v<T, std::wstring> || std::is_same_v<T, std::wstring_view> ||
                    std::is_same_v<T, wchar_t>;
template <typename T>
concept narrow_insertable = !wide_text<T> && !std::is_base_of_v<std::exception, T> &&
                            requires(std::ostream& os, const T& value) { os << value; };
}  // namespace detail

class LogStream {
 public:
  LogStream(std::shared_ptr<ILogger> logger, Level level, const LogSite& site);
  LogStream(LogStream&& other) noexcept;
  LogStream& operator=(LogStream&&) = delete;
  // Inline, so that a disabled statement calls nothing on its way out.
  ~LogStream() {
    if (enabled_) Finish();
  }

  // A statement whose level the logger has already found disabled: built inline, it holds
  // nothing and costs no call.
  static LogStream Disabled(Level level, const LogSite& site) noexcept { return LogStream(level, site); }

  bool enabled() const { return enabled_; }

  // Anything the standard narrow stream takes (text, numbers, bool, char, doubles, std::hex,
  // std::setw, ...), inserted as it inserts them.
  template <detail::narrow_insertable T>
  LogStream& operator<<(const T& value) {
    if (enabled_) insert([&](std::ostream& os) { os << value; });
    return *this;
  }
  LogStream& operator<<(const char* text) {
    if (enabled_ && text != nullptr) insert([&](std::ostream& os) { os << text; });
    return *this;
  }
  LogStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&));
  // Wide text, converted to UTF-8; text that cannot be converted is left out.
  LogStream& operator<<(const wchar_t* text);
  LogStream& operator<<(const std::wstring& text);
  LogStream& operator<<(std::wstring_view text);
  LogStream& operator<<(wchar_t character);
  // Attaches the exception a handler caught: the statement ends as an exception report.
  LogStream& operator<<(const std::exception& exception) { return AttachException(exception); }
  LogStream& AttachException(const std::exception& exception);

 private:
  template <typename Fn>
  void insert(Fn&& write) noexcept {
    try {
      write(*text_);
    } catch (const std::exception&) {
      // the piece is dropped; the statement goes on
    }
  }
  void insert_wide(std::wstring_view text) noexcept;
  LogStream(Level level, const LogSite& site) noexcept : level_(level), site_(site) {}
  // Hands the finished text to the logger.
  void Finish() noexcept;

  std::shared_ptr<ILogger> logger_;
  Level level_;
  LogSite site_;
  const std::exception* exception_ = nullptr;  // the surrounding handler's, outlives us
  std::unique_ptr<std::ostringstream> text_;   // the thread's spare stream while enabled
  bool enabled_ = false;
};

}  // namespace qel::log
