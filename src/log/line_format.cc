#include "log/line_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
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

// Right-aligned in `width` columns filled with `fill`; a wider number is written whole.
char* put_number(char* out, std::uint32_t value, std::size_t width, char fill) {
  char digits[10];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (; width > count; --width) *out++ = fill;
  while (count > 0) *out++ = digits[--count];
  return out;
}

// Left-aligned in `width` columns; a longer text is written whole.
char* put_text(char* out, std::string_view text, std::size_t width) {
  out = std::copy(text.begin(), text.end(), out);
  for (; width > text.size(); --width) *out++ = ' ';
  return out;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// fmt pads by display width, which differs from the byte count only for text beyond ASCII.
// A rare path: the format is parsed at run time (compiled, it makes g++ 12 fail at -O2 without
// sanitizers).
std::size_t format_prefix_by_fmt(char (&prefix)[2 * prefix_width], const LogRecord& record,
                                 const platform::SYSTEMTIME& st, std::string_view tag) {
  const auto formatted = fmt::format_to_n(
      prefix, sizeof prefix,
      "[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}] [{:7}] [{:11}] [{:5}:{:5}] [{:6}:{:4}] ", st.wYear,
      st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, level_name(record.level),
      record.site.module_name(), record.process_id, record.thread_id, tag, record.site.line);
  if (formatted.size > sizeof prefix) throw std::length_error("log line prefix");
  return formatted.size;
}

// "[yyyy-mm-dd hh:mm:ss.mmm] [level  ] [module     ] [pid  :tid  ] [tag   :line] ", written
// digit by digit: this runs for every line, and a general formatter costs as much as the
// line's two system calls. Every field is bounded (numbers of at most 10 digits, a module of
// 12 bytes, a level of 7, a tag of 6), so the prefix always fits.
std::size_t format_prefix(char (&prefix)[2 * prefix_width], const LogRecord& record, const platform::SYSTEMTIME& st) {
  const std::string_view module = record.site.module_name();
  const std::string_view tag(record.site.tag, 6);
  if (!is_ascii(module) || !is_ascii(tag)) return format_prefix_by_fmt(prefix, record, st, tag);
  char* out = prefix;
  *out++ = '[';
  out = put_number(out, st.wYear, 4, '0');
  *out++ = '-';
  out = put_number(out, st.wMonth, 2, '0');
  *out++ = '-';
  out = put_number(out, st.wDay, 2, '0');
  *out++ = ' ';
  out = put_number(out, st.wHour, 2, '0');
  *out++ = ':';
  out = put_number(out, st.wMinute, 2, '0');
  *out++ = ':';
  out = put_number(out, st.wSecond, 2, '0');
  *out++ = '.';
  out = put_number(out, st.wMilliseconds, 3, '0');
  out = std::copy_n("] [", 3, out);
  out = put_text(out, level_name(record.level), 7);
  out = std::copy_n("] [", 3, out);
  out = put_text(out, module, 11);
  out = std::copy_n("] [", 3, out);
  out = put_number(out, record.process_id, 5, ' ');
  *out++ = ':';
  out = put_number(out, record.thread_id, 5, ' ');
  out = std::copy_n("] [", 3, out);
  out = put_text(out, tag, 6);
  *out++ = ':';
  out = put_number(out, record.site.line, 4, ' ');
  out = std::copy_n("] ", 2, out);
  return static_cast<std::size_t>(out - prefix);
}

void append_line_or_throw(std::string& line, const LogRecord& record, const platform::SYSTEMTIME& st,
                          std::string_view line_end) {
  char prefix[2 * prefix_width];
  const std::size_t prefix_size = format_prefix(prefix, record, st);
  line.reserve(line.size() + prefix_size + record.message.size() + 2 * line_end.size() + 16);
  line.append(prefix, prefix_size);
  append_message(line, record.message, line_end);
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

void append_line(std::string& line, const LogRecord& record, std::string_view line_end) {
  platform::SYSTEMTIME st{};
  if (!platform::FileTimeToSystemTime(&record.time, &st)) return;
  const std::size_t start = line.size();
  try {
    append_line_or_throw(line, record, st, line_end);
  } catch (const std::exception&) {
    line.resize(start);
    line.append("event formatting failed").append(line_end);
  }
}

std::string format_line(const LogRecord& record, std::string_view line_end) {
  std::string line;
  append_line(line, record, line_end);
  return line;
}

}  // namespace qel::log::detail
