// Log levels, the call site of a statement and one queued record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/windef.h"

namespace qel::log {

// Signed 32-bit; sinks take records at or above their level, and 9 switches a sink off.
using Level = std::int32_t;

namespace level {
inline constexpr Level debug = 0;
inline constexpr Level block = 1;
inline constexpr Level info = 2;
inline constexpr Level function = 3;
inline constexpr Level notice = 4;
inline constexpr Level warning = 5;
inline constexpr Level thread = 6;
inline constexpr Level error = 7;
inline constexpr Level fatal = 8;
inline constexpr Level off = 9;
}  // namespace level

// "debug", "block", "info", "fnction", "notice", "warning", "thread", "error", "fatal"; any
// other number has the empty name.
std::string_view level_name(Level value);

// Throws qel::exceptions::error 87 for a level outside 0..highest.
void check_level(Level value, Level highest = level::off);

// The call site: a plain structure copied into every record.
struct LogSite {
  char module[12];  // NUL-terminated, at most 11 significant characters
  char tag[8];      // the source file's fixed tag, not terminated; lines show 6 of them
  std::uint32_t line;

  // The module name up to its terminator (all 12 characters when there is none).
  std::string_view module_name() const;
};

// The site of the line it is written on, the one way to name a log site:
// QEL_LOG_SITE("bug_report", "60E7489C"). A file that logs often binds its module and tag once:
// #define QEL_SITE QEL_LOG_SITE("bug_report", "60E7489C").
#define QEL_LOG_SITE(module, tag) (::qel::log::make_site(module, tag, __LINE__))

// A site from literals: make_site("bug_report", "60E7489C", __LINE__). A longer module name
// keeps its first 11 characters.
template <std::size_t M>
constexpr LogSite make_site(const char (&module)[M], const char (&tag)[9], std::uint32_t line) {
  LogSite site{};
  for (std::size_t i = 0; i + 1 < M && i < 11; ++i) site.module[i] = module[i];
  for (std::size_t i = 0; i < 8; ++i) site.tag[i] = tag[i];
  site.line = line;
  return site;
}

// One record, allocated per logged message and owned by whoever holds it.
struct LogRecord {
  Level level = 0;
  LogSite site{};
  std::string message;  // UTF-8, already prefixed with the thread's context
  qel::platform::FILETIME time{};
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
};

}  // namespace qel::log
