/*
 * Gives components a way to log that stays silent when there is no logger. Each call asks the log
 * module for its current logger, so a replaced logger takes effect at the next statement. The
 * one-call helpers go through with_logger, which skips the call without a logger and swallows
 * standard exceptions; the stream functions hand the logger they found to a LogStream. Beside
 * this, a process-wide lowest level lets MayBeEnabled turn statements away without that lookup.
 */
#include "log/log_client.h"

#include <atomic>

#include "log/log_module.h"
#include "root/exceptions.h"

namespace qel::log {
namespace {

template <typename Fn>
void with_logger(Fn&& use) noexcept {
  try {
    // The shared pointer keeps the logger alive until the call returns, even if another thread
    // replaces it meanwhile.
    if (auto logger = GetLogger()) use(*logger);
  } catch (const std::exception&) {
    // logging never throws to its caller
  }
}

}  // namespace

namespace detail {

// The lowest level any logger of the process has taken statements at: it only goes down.
constinit std::atomic<Level> g_lowest_enabled{level::off};
void note_enabled_level(Level level) {
  // Relaxed order is enough, as the number stands alone and no other data is published through it.
  Level lowest = g_lowest_enabled.load(std::memory_order_relaxed);
  // A failed exchange reloads `lowest`, so the loop ends once another thread has stored a level as
  // low. If 2 and 4 are noted at once, 2 remains in either order.
  while (level < lowest && !g_lowest_enabled.compare_exchange_weak(lowest, level, std::memory_order_relaxed)) {
  }
}
}  // namespace detail

std::shared_ptr<ILogger> GetLogger() {
  try {
    auto module = detail::LogModuleInterface().Lock();
    return module ? module->GetLogger() : nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

LogStream Stream(Level level, const LogSite& site) { return LogStream(GetLogger(), level, site); }
LogStream NoticeStream(const LogSite& site) { return Stream(level::notice, site); }
LogStream ErrorStream(const LogSite& site) { return Stream(level::error, site); }

void LogWide(Level level, const LogSite& site, const wchar_t* text) {
  // A view cannot be built from a null pointer, so null text is logged as empty.
  with_logger([&](ILogger& logger) { logger.Log(level, site, std::wstring_view(text ? text : L"")); });
}

void LogException(Level level, const LogSite& site, const std::exception& exception, const char* text) {
  with_logger(
      [&](ILogger& logger) { logger.LogException(level, site, exception, std::string_view(text ? text : "")); });
}

void LogExceptionWide(const LogSite& site, const std::exception& exception, const wchar_t* text) {
  with_logger([&](ILogger& logger) {
    logger.LogException(level::error, site, exception, std::wstring_view(text ? text : L""));
  });
}

void LogException(const LogSite& site, const std::exception& exception) {
  // The cast looks at the object's dynamic type, so callers must pass the caught exception by
  // reference; a copy as std::exception would be logged at level 7.
  const Level level = dynamic_cast<const exceptions::fatal*>(&exception) ? level::fatal : level::error;
  LogException(level, site, exception, "");
}

void LogErrorException(const LogSite& site, const std::exception& exception) {
  LogException(level::error, site, exception, "");
}

void SetConsoleOutput(std::FILE* stream, Level level) {
  with_logger([&](ILogger& logger) { logger.SetConsole(stream, level); });
}

}  // namespace qel::log
