/*
 * Frames HTTP/1.1 traffic over a channel in both directions. header_list holds header lines for a
 * request, buffered_writer gathers small writes, and response_reader turns incoming bytes into a
 * head and a body. read_head has to succeed before available or read, because it picks the framing
 * that decides where the body ends. From then on remaining_, chunk_open_ and done_ carry the
 * body's state: available fetches bytes and chunk size lines, and read copies out what available
 * reported. Malformed input goes through fail_with, and a failed channel read is passed on as
 * false or -1.
 */
#include "platform/net/http_wire.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/winhttp.h"

namespace qel::platform::net {
namespace {

constexpr std::size_t kHeadLimit = 256 * 1024;
constexpr std::size_t kChunkLineLimit = 4096;
// A server that answers "100 Continue" for ever would hold the request for ever.
constexpr int kInterimAnswerLimit = 16;

using platform::detail::fail_with;

// A CR is cut at the end only, so a line split at LF loses its CR here while a CR in front stays
// part of the text.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The limit of 19 digits rules out overflow, since 9999999999999999999 is still below 2^64. A
// sign, a space or a comma fails, and value may then hold the digits read before it.
bool parse_decimal(std::string_view text, std::uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

bool parse_hex(std::string_view text, std::uint64_t& value) {
  if (text.empty() || text.size() > 15) return false;  // 15 digits keep the count below 2^60
  value = 0;
  for (char c : text) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                  : -1;
    if (digit < 0) return false;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return true;
}

}  // namespace

bool equal_no_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// ---- header_list ----

const std::string* header_list::find(std::string_view name) const {
  // The first match wins. The pointer leads into entries_, so it must not be kept across a change
  // to the list.
  for (const auto& [n, v] : entries_)
    if (equal_no_case(n, name)) return &v;
  return nullptr;
}

bool header_list::remove(std::string_view name) {
  const auto before = entries_.size();
  std::erase_if(entries_, [&](const auto& e) { return equal_no_case(e.first, name); });
  return entries_.size() != before;
}

// Replaces the first entry of that name and leaves later ones alone. Unlike add_line it does not
// trim, and an empty value is stored instead of removing the header.
void header_list::set(std::string_view name, std::string_view value) {
  for (auto& [n, v] : entries_)
    if (equal_no_case(n, name)) {
      v = value;
      return;
    }
  entries_.emplace_back(name, value);
}

// Without modifiers a repeated name gets a second entry. For a present header the flags are tested
// in the order ADD_IF_NEW, REPLACE, COALESCE, so the first of them that is set decides. For an
// absent one, REPLACE fails unless ADD is set too.
bool header_list::add_line(std::string_view line, DWORD modifiers) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return fail_with(ERROR_WINHTTP_INVALID_HEADER);
  const std::string_view name = trim(line.substr(0, colon));
  const std::string_view value = trim(line.substr(colon + 1));
  if (name.empty() || name.find_first_of(" \t\r\n") != std::string_view::npos ||
      value.find_first_of("\r\n") != std::string_view::npos)
    return fail_with(ERROR_WINHTTP_INVALID_HEADER);
  // An empty value never goes on the wire as an empty line: it removes the header.
  if (value.empty()) return remove(name), true;
  // The loop runs on to the last entry of that name, so with duplicates REPLACE and COALESCE
  // change the newest one.
  std::string* present = nullptr;
  for (auto& [n, v] : entries_)
    if (equal_no_case(n, name)) present = &v;
  if (present != nullptr) {
    if (modifiers & WINHTTP_ADDREQ_FLAG_ADD_IF_NEW) return fail_with(ERROR_WINHTTP_HEADER_ALREADY_EXISTS);
    if (modifiers & WINHTTP_ADDREQ_FLAG_REPLACE) return *present = value, true;
    if (modifiers & WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA) return present->append(", ").append(value), true;
  } else if ((modifiers & WINHTTP_ADDREQ_FLAG_REPLACE) && !(modifiers & WINHTTP_ADDREQ_FLAG_ADD)) {
    return fail_with(ERROR_WINHTTP_HEADER_NOT_FOUND);
  }
  entries_.emplace_back(name, value);
  return true;
}

// Stops at the first bad line, and the lines before it stay applied. CR and LF each end a line, so
// a CR LF pair yields an empty piece that is skipped.
bool header_list::add_lines(std::string_view text, DWORD modifiers) {
  while (!text.empty()) {
    const auto end = text.find_first_of("\r\n");
    const std::string_view line = text.substr(0, end);
    if (!trim(line).empty() && !add_line(line, modifiers)) return false;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return true;
}

// ---- buffered_writer ----

bool buffered_writer::write(const std::uint8_t* bytes, std::size_t count) {
  // Up to 16 KiB in total is only copied, so success here does not mean that anything was sent.
  // The caller has to finish with flush().
  if (pending_.size() + count <= gather_limit) {
    pending_.insert(pending_.end(), bytes, bytes + count);
    return true;
  }
  // With 100 bytes pending, a write of 20000 bytes joins them and leaves as one write of 20100.
  // Beyond 128 KiB in total the copy is not made.
  if (!pending_.empty() && pending_.size() + count <= 8 * gather_limit) {
    // One copy is far cheaper than a separate record and system call for a few bytes.
    pending_.insert(pending_.end(), bytes, bytes + count);
    return flush();
  }
  // The pending bytes must leave first, or the large block would overtake them.
  return flush() && out_.write_all(bytes, count);
}

bool buffered_writer::flush() {
  if (pending_.empty()) return true;
  const bool ok = out_.write_all(pending_.data(), pending_.size());
  // Cleared after a failure as well, so a later flush does not send the same bytes again.
  pending_.clear();
  return ok;
}

// ---- response_reader ----

long response_reader::fill() {
  // read_line and available both use up the buffer before they call fill, so this reset gives the
  // read the whole 64 KiB.
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  const long got = in_.read_some(buffer_.data() + end_, buffer_.size() - end_);
  if (got > 0) end_ += static_cast<std::size_t>(got);
  return got;
}

// Collects a line across as many fills as it takes and returns it without its LF or CR LF. Bytes
// after the LF stay in the buffer for the next line or the body.
bool response_reader::read_line(std::string& line, std::size_t limit, DWORD overflow_error) {
  line.clear();
  for (;;) {
    const auto* start = buffer_.data() + begin_;
    const auto* lf = static_cast<const std::uint8_t*>(std::memchr(start, '\n', buffered()));
    if (lf != nullptr) {
      line.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(lf - start));
      begin_ += static_cast<std::size_t>(lf - start) + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line.size() <= limit || fail_with(overflow_error);
    }
    line.append(reinterpret_cast<const char*>(start), buffered());
    begin_ = end_;
    // Checked before more is read, so a line without an end cannot grow past the limit by more
    // than one buffer.
    if (line.size() > limit) return fail_with(overflow_error);
    const long got = fill();
    if (got < 0) return false;
    // The connection ended inside a line, which is an error even when no byte of the line had
    // arrived.
    if (got == 0) return fail_with(ERROR_WINHTTP_CONNECTION_ERROR);
  }
}

const std::string* response_reader::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equal_no_case(n, name)) return &v;
  return nullptr;
}

// Replaces version, status, reason, raw_head and headers, so nothing of an interim answer is left
// once the final head is read.
bool response_reader::read_one_head() {
  std::string line;
  if (!read_line(line, kHeadLimit, ERROR_WINHTTP_HEADER_SIZE_OVERFLOW)) return false;
  // "HTTP/1.1 200 OK": version, a three-digit status, an optional reason.
  if (line.compare(0, 5, "HTTP/") != 0 || line.size() < 12 || line[8] != ' ')
    return fail_with(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
  std::uint64_t code = 0;
  // In "HTTP/1.1 200 OK" the status is at 9 to 11, the space at 12 and the reason from 13.
  // "HTTP/1.1 200" alone passes with an empty reason, while "HTTP/1.1 2000" fails at 12.
  if (!parse_decimal(std::string_view(line).substr(9, 3), code) || (line.size() > 12 && line[12] != ' '))
    return fail_with(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
  version = line.substr(0, 8);
  status = static_cast<int>(code);
  reason = line.size() > 13 ? line.substr(13) : std::string();
  raw_head = line + "\r\n";
  headers.clear();
  for (;;) {
    if (!read_line(line, kHeadLimit, ERROR_WINHTTP_HEADER_SIZE_OVERFLOW)) return false;
    if (line.empty()) break;
    // read_line limits one line; this limits the head as a whole, which many short lines could
    // otherwise exceed.
    if (raw_head.size() + line.size() > kHeadLimit) return fail_with(ERROR_WINHTTP_HEADER_SIZE_OVERFLOW);
    raw_head += line + "\r\n";
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return fail_with(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
    headers.emplace_back(std::string(trim(std::string_view(line).substr(0, colon))),
                         std::string(trim(std::string_view(line).substr(colon + 1))));
  }
  raw_head += "\r\n";
  return true;
}

bool response_reader::choose_framing(bool no_body) {
  done_ = false;
  // These answers have no body whatever their headers say, so a Content-Length in the answer to a
  // HEAD request must not make read wait for bytes.
  if (no_body || status == 204 || status == 304 || (status >= 100 && status < 200)) {
    framing_ = framing::none;
    done_ = true;
    return true;
  }
  if (const std::string* te = header("Transfer-Encoding")) {
    std::string_view codings = *te;
    const auto last = codings.rfind(',');
    // The last coding listed decides: "gzip, chunked" is read as chunks, and the data handed out
    // is still gzip. Chunked framing takes precedence over a Content-Length.
    if (equal_no_case(trim(last == std::string_view::npos ? codings : codings.substr(last + 1)), "chunked")) {
      framing_ = framing::chunked;
      return true;
    }
  }
  std::uint64_t length = 0;
  bool has_length = false;
  for (const auto& [n, v] : headers) {
    if (!equal_no_case(n, "Content-Length")) continue;
    std::uint64_t value = 0;
    // Repeated Content-Length headers must agree: 5 and 5 pass, 5 and 6 fail. A single value "5,
    // 5" fails too, because the comma is no digit.
    if (!parse_decimal(v, value) || (has_length && value != length))
      return fail_with(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
    length = value;
    has_length = true;
  }
  framing_ = has_length ? framing::length : framing::until_close;
  remaining_ = length;
  done_ = has_length && length == 0;
  return true;
}

bool response_reader::read_head(bool no_body) {
  for (int interim = 0;; ++interim) {
    if (!read_one_head()) return false;
    // 101 is a final answer although it is in the 1xx range, so the loop ends with it.
    if (status < 100 || status >= 200 || status == 101) break;
    if (interim == kInterimAnswerLimit) return fail_with(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
  }
  return choose_framing(no_body);
}

long response_reader::next_chunk() {
  std::string line;
  if (chunk_open_) {  // the CR LF after the previous chunk's data
    if (!read_line(line, kChunkLineLimit, ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW)) return -1;
    if (!line.empty()) return fail_with(ERROR_WINHTTP_INVALID_SERVER_RESPONSE), -1;
    chunk_open_ = false;
  }
  if (!read_line(line, kChunkLineLimit, ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW)) return -1;
  std::string_view size = line;
  // Whatever follows a ';' is an extension and is dropped: "1A;x=y" gives 26 bytes.
  size = trim(size.substr(0, size.find(';')));
  if (!parse_hex(size, remaining_)) return fail_with(ERROR_WINHTTP_INVALID_SERVER_RESPONSE), -1;
  if (remaining_ > 0) return chunk_open_ = true, 1;
  // Trailer lines are read so that the connection stands behind the body, but they are not added
  // to headers.
  do {  // trailers up to the empty line
    if (!read_line(line, kChunkLineLimit, ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW)) return -1;
  } while (!line.empty());
  return 0;
}

long response_reader::available() {
  while (!done_) {
    // remaining_ is 0 before the first chunk and after each finished one, so both cases fetch the
    // next size line here.
    if (framing_ == framing::chunked && remaining_ == 0) {
      const long next = next_chunk();
      if (next < 0) return -1;
      if (next == 0) break;
    }
    if (framing_ == framing::length && remaining_ == 0) break;
    if (buffered() == 0) {
      const long got = fill();
      if (got < 0) return -1;
      if (got == 0) {
        // Without a length the end of the connection is the regular end of the body; in the other
        // framings bytes are still owed.
        if (framing_ == framing::until_close) break;
        return fail_with(ERROR_WINHTTP_CONNECTION_ERROR), -1;  // cut short
      }
    }
    if (framing_ == framing::until_close) return static_cast<long>(buffered());
    return static_cast<long>(std::min<std::uint64_t>(buffered(), remaining_));
  }
  done_ = true;
  return 0;
}

// One call hands out at most what is buffered and never crosses a chunk's end, so a caller has to
// loop until 0 to get the whole body.
long response_reader::read(std::uint8_t* out, std::size_t capacity) {
  const long ready = available();
  if (ready <= 0) return ready;
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(ready), capacity);
  std::memcpy(out, buffer_.data() + begin_, count);
  begin_ += count;
  if (framing_ != framing::until_close) remaining_ -= count;
  return static_cast<long>(count);
}

}  // namespace qel::platform::net
