// The message of a record and the text of its line, as the log file, the console and the
// debugger output show them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "log/levels.h"

namespace qel::log::detail {

// The width of a line's prefix, and the indentation of a message's continuation lines.
inline constexpr std::size_t prefix_width = 78;

// The longest text a record keeps, in bytes.
inline constexpr std::size_t max_message_bytes = 64 * 1024;

// The record's message: "\r\n" becomes "\n"; a context comes first in braces ("{ctx} text"),
// without a last "::"-separated part that repeats the site's module name. A text longer than
// max_message_bytes is cut at a character boundary and marked "... [<n> bytes cut]".
std::string build_message(const std::optional<std::string_view>& context, std::string_view module,
                          std::string_view text);

// "[time] [level  ] [module     ] [pid  :tid  ] [tag   :line] message" and `line_end`, the
// message's further lines indented by 78 blanks, each with `line_end`. Empty when the record's
// time cannot be converted; "event formatting failed" when formatting throws.
std::string format_line(const LogRecord& record, std::string_view line_end);
// The same line appended to `line` (nothing when the time cannot be converted), so that a
// caller can keep one buffer for all its lines.
void append_line(std::string& line, const LogRecord& record, std::string_view line_end);

}  // namespace qel::log::detail
