// What every component uses to log: the process's logger, statements with stream syntax, and
// one-call helpers for a text or a caught exception. Nothing here throws to the code that logs;
// without a logger (before the log module exists or after it is gone) everything is silent.
#pragma once

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>

#include "log/levels.h"
#include "log/log_stream.h"
#include "log/logger_interface.h"

namespace qel::log {

// The current logger of the log module, or empty when the module cannot be had.
std::shared_ptr<ILogger> GetLogger();

// False when no logger of this process has ever taken statements at `level`, so that a
// statement there would be dropped: a test that finds no logger (which meets every thread that
// logs). True does not say that the current logger takes them.
namespace detail {
// The lowest level a logger of this process ever took (every statement looks, so it is inline).
extern constinit std::atomic<Level> g_lowest_enabled;
}  // namespace detail
inline bool MayBeEnabled(Level level) { return level >= detail::g_lowest_enabled.load(std::memory_order_relaxed); }

namespace detail {
// A logger takes statements at `level` and above from now on (a logger of another kind than the
// module's own: at every level).
void note_enabled_level(Level level);
}  // namespace detail

// A statement on the current logger at `level`.
LogStream Stream(Level level, const LogSite& site);
// Statements on the current logger at level 4 and 7.
LogStream NoticeStream(const LogSite& site);
LogStream ErrorStream(const LogSite& site);

void LogWide(Level level, const LogSite& site, const wchar_t* text);
void LogException(Level level, const LogSite& site, const std::exception& exception, const char* text);
// At level 7.
void LogExceptionWide(const LogSite& site, const std::exception& exception, const wchar_t* text);
// The exception's text form alone: level 8 for a qel::exceptions::fatal, 7 otherwise.
void LogException(const LogSite& site, const std::exception& exception);
// Always level 7; the leading argument is accepted and ignored, as callers pass one.
template <typename Ignored>
void LogErrorException(const Ignored&, const LogSite& site, const std::exception& exception);
void LogErrorException(const LogSite& site, const std::exception& exception);
void SetConsoleOutput(std::FILE* stream, Level level);

template <typename Ignored>
void LogErrorException(const Ignored&, const LogSite& site, const std::exception& exception) {
  LogErrorException(site, exception);
}

}  // namespace qel::log
