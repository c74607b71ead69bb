#include "log/line_format.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <exception>
#include <stdexcept>

#include "platform/timezoneapi.h"
#include "root/strings.h"

namespace qel::log::detail {
namespace {

// The first line follows the prefix; every further non-empty line is indented to it. Runs of
// "\n" give no empty lines, and leading ones are skipped.
void append_message(std::string& line, std::string_view message, std::string_view line_end) {
  bool first = true;
  std::size_t start = 0;
  while (start < message.size()) {
    const std::size_t end = std::min(message.find('\n', start), message.size());
    if (end > start) {
      if (!first) line.append(prefix_width, ' ');
      line.append(message.substr(start, end - start));
      line.append(line_end);
      first = false;
    }
    start = end + 1;
  }
  if (first) line.append(line_end);
}

// The prefix is formatted on the stack with a format parsed when compiling, and the line made
// in one allocation: this runs for every line.
std::string format_line_or_throw(const LogRecord& record, const platform::SYSTEMTIME& st, std::string_view line_end) {
  char prefix[2 * prefix_width];
  const auto formatted = fmt::format_to_n(
      prefix, sizeof prefix,
      FMT_COMPILE("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}] [{:7}] [{:11}] [{:5}:{:5}] [{:6}:{:4}] "), st.wYear,
      st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, level_name(record.level),
      record.site.module_name(), record.process_id, record.thread_id, std::string_view(record.site.tag, 6),
      record.site.line);
  if (formatted.size > sizeof prefix) throw std::length_error("log line prefix");
  std::string line;
  line.reserve(formatted.size + record.message.size() + 2 * line_end.size() + 16);
  line.append(prefix, formatted.size);
  append_message(line, record.message, line_end);
  return line;
}

// Mended: a record took text of any size, so that one bad line of outside input (a status file
// line of 256 MiB) became one log record as large. The cut never splits a UTF-8 sequence.
std::string cut_text(std::string_view text) {
  if (text.size() <= max_message_bytes) return std::string(text);
  std::size_t kept = max_message_bytes;
  while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80) --kept;
  return fmt::format("{}... [{} bytes cut]", text.substr(0, kept), text.size() - kept);
}

}  // namespace

std::string build_message(const std::optional<std::string_view>& context, std::string_view module,
                          std::string_view text) {
  std::string body(cut_text(text));
  root::replace_all(body, "\r\n", "\n");
  if (!context) return body;
  std::string_view scope = *context;
  if (scope.find(':') != std::string_view::npos) {
    const std::size_t last = scope.rfind("::");
    if (last != std::string_view::npos && scope.substr(last + 2) == module) scope = scope.substr(0, last);
  }
  return fmt::format("{{{}}} {}", scope, body);
}

std::string format_line(const LogRecord& record, std::string_view line_end) {
  platform::SYSTEMTIME st{};
  if (!platform::FileTimeToSystemTime(&record.time, &st)) return {};
  try {
    return format_line_or_throw(record, st, line_end);
  } catch (const std::exception&) {
    return std::string("event formatting failed").append(line_end);
  }
}

}  // namespace qel::log::detail
