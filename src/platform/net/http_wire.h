// Private to the platform layer: HTTP/1.1 framing. The request head we send, a buffered writer,
// and the response reader (status line, headers, and bodies framed by Content-Length, chunks or
// the connection's end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/socket.h"
#include "platform/windef.h"

namespace qel::platform::net {

// Header lines in the order they were added; names compared without case.
class header_list {
 public:
  // One "Name: value" line with WINHTTP_ADDREQ_FLAG_* modifiers. An empty value removes the
  // header. false with 12153 for a line without a name or with CR/LF inside, 12155 for ADD_IF_NEW
  // on a present header.
  bool add_line(std::string_view line, DWORD modifiers);
  // Every CR LF separated line of `text`; empty lines are skipped.
  bool add_lines(std::string_view text, DWORD modifiers);
  void set(std::string_view name, std::string_view value);
  const std::string* find(std::string_view name) const;
  bool remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

bool equal_no_case(std::string_view a, std::string_view b);

// Small writes (size lines, CR LF) are gathered and go out with the next large one, so that a
// chunked body costs one TLS write per chunk, not three.
class buffered_writer {
 public:
  explicit buffered_writer(channel& out) : out_(out) {}
  bool write(const std::uint8_t* bytes, std::size_t count);
  bool flush();

 private:
  static constexpr std::size_t gather_limit = 16 * 1024;
  channel& out_;
  std::vector<std::uint8_t> pending_;
};

class response_reader {
 public:
  explicit response_reader(channel& in) : in_(in), buffer_(64 * 1024) {}

  // Status line and headers; up to 16 interim (1xx) answers are skipped, a 17th is 12152.
  // no_body: a HEAD request. 12152 malformed answer, 12182 a head beyond 256 KiB, 12030 the
  // connection ended early.
  bool read_head(bool no_body);

  // Body bytes ready without another wait, waiting for some when none are; 0 at the end.
  long available();
  long read(std::uint8_t* buffer, std::size_t capacity);

  int status = 0;
  std::string version;  // "HTTP/1.1"
  std::string reason;
  std::string raw_head;  // status line and header lines, each ending in CR LF, then CR LF
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* header(std::string_view name) const;

 private:
  enum class framing { none, length, chunked, until_close };
  bool read_one_head();
  bool choose_framing(bool no_body);
  bool read_line(std::string& line, std::size_t limit, DWORD overflow_error);
  long fill();  // more bytes into the buffer; 0 at the end
  std::size_t buffered() const { return end_ - begin_; }
  long next_chunk();  // 1 when a chunk is ready, 0 at the last chunk, -1 on failure

  channel& in_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  framing framing_ = framing::none;
  std::uint64_t remaining_ = 0;  // of the body (length) or of the current chunk (chunked)
  bool chunk_open_ = false;
  bool done_ = false;
};

}  // namespace qel::platform::net
