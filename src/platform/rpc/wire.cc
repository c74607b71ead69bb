// The frames of local RPC (see wire.h).
#include "platform/rpc/wire.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/unicode.h"

namespace qel::platform::rpc {
namespace {

// Turns headers and parameters into little-endian bytes and back, and cuts a stream of bytes into
// frames. Encoders append to a string, while decoders read through a body_reader whose failure
// sticks, so one check at the end covers a run of reads. The procedure table drives both
// directions, which must visit the parameters in the same order. In frame_parser, bytes enter by
// push() or body_room() and leave by next(); between them a reader may take a header and then
// collect or drop its body. Small bodies wait in buffer_, large unfinished ones gather in body_,
// and dropping_ counts bytes to discard.
void put_u8(std::string& out, std::uint8_t value) { out.push_back(static_cast<char>(value)); }

void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

// The low half goes first: 0x0000000100000002 becomes 02 00 00 00 01 00 00 00.
void put_u64(std::string& out, std::uint64_t value) {
  put_u32(out, static_cast<std::uint32_t>(value));
  put_u32(out, static_cast<std::uint32_t>(value >> 32));
}

// Reads numbers and counted runs from a body; any read past its end fails and stays failed.
class body_reader {
 public:
  // Only a view is kept, so the bytes must outlive the reader and the runs it returns.
  explicit body_reader(std::string_view bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  bool at_end() const { return at_ == bytes_.size(); }
  std::uint64_t number(std::size_t width) {
    // at_ never passes the end, so the subtraction cannot wrap; comparing at_ + width with the
    // size could overflow for a huge count.
    if (!ok_ || bytes_.size() - at_ < width) return fail();
    std::uint64_t value = 0;
    // Starts at the highest byte: for 34 12 the value is first 0x12, then 0x1234. The width must
    // be at most 8.
    for (std::size_t i = width; i > 0; --i) value = value << 8 | static_cast<unsigned char>(bytes_[at_ + i - 1]);
    at_ += width;
    return value;
  }
  std::string_view run(std::size_t count) {
    if (!ok_ || bytes_.size() - at_ < count) {
      fail();
      return {};
    }
    const std::string_view out = bytes_.substr(at_, count);
    at_ += count;
    return out;
  }
  std::string_view rest() { return run(bytes_.size() - at_); }
  // Returns 0 so that number() can fail in one statement. Callers may go on reading, but must look
  // at ok() before they trust a zero.
  std::uint64_t fail() {
    ok_ = false;
    return 0;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

UUID read_uuid(body_reader& in) {
  UUID uuid{};
  uuid.Data1 = static_cast<std::uint32_t>(in.number(4));
  uuid.Data2 = static_cast<std::uint16_t>(in.number(2));
  uuid.Data3 = static_cast<std::uint16_t>(in.number(2));
  const std::string_view rest = in.run(8);
  // After a short read the run is empty and Data4 stays zero; the caller learns of the failure
  // from the reader.
  if (rest.size() == 8) std::memcpy(uuid.Data4, rest.data(), 8);
  return uuid;
}

// The count includes the NUL: "ab" is written as 03 00 00 00, 61 62 00.
void put_narrow(std::string& out, const std::string& text) {
  put_u32(out, static_cast<std::uint32_t>(text.size() + 1));
  out += text;
  out.push_back('\0');
}

// A narrow string: NUL last and nowhere else; `text` without the NUL.
bool narrow_run(body_reader& in, std::string_view& text) {
  const auto count = static_cast<std::size_t>(in.number(4));
  const std::string_view bytes = in.run(count);
  // The count is tested before back(), which is undefined on an empty view. The first NUL must be
  // the last byte, so "a\0b\0" with count 4 fails: its first NUL is at 1, not 3.
  if (!in.ok() || count == 0 || bytes.back() != '\0' || bytes.find('\0') != count - 1) return false;
  text = bytes.substr(0, count - 1);
  return true;
}

bool read_narrow(body_reader& in, std::string& text) {
  std::string_view run;
  if (!narrow_run(in, run)) return false;
  text.assign(run.data(), run.size());
  return true;
}

// Converted before the count is written, because the count is in UTF-16LE bytes and not in wchar_t
// elements. L"a" gives count 4, then 61 00 00 00.
void put_wide(std::string& out, const std::wstring& text) {
  std::string units = unicode::wide_to_utf16le(text);
  units.append(2, '\0');
  put_u32(out, static_cast<std::uint32_t>(units.size()));
  out += units;
}

bool read_wide(body_reader& in, std::wstring& text) {
  const auto count = static_cast<std::size_t>(in.number(4));
  const std::string_view bytes = in.run(count);
  if (!in.ok() || count < 2 || count % 2 != 0) return false;
  for (std::size_t at = 0; at < count; at += 2) {
    const bool zero = bytes[at] == '\0' && bytes[at + 1] == '\0';
    // One test refuses both a zero unit before the end and a missing one at the end. With count 6,
    // the units at 0 and 2 must be nonzero and the unit at 4 zero.
    if (zero != (at == count - 2)) return false;
  }
  text = unicode::utf16le_to_wide(std::string(bytes.substr(0, count - 2)));
  return true;
}

// No terminator is added and zero bytes are allowed, so the count alone marks the end. An empty
// array is just a zero count.
void put_counted(std::string& out, const std::string& bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out += bytes;
}

// The view points into the reader's bytes. A count of 0 succeeds with an empty view.
bool counted_run(body_reader& in, std::string_view& bytes) {
  const auto count = static_cast<std::size_t>(in.number(4));
  bytes = in.run(count);
  return in.ok();
}

bool read_counted(body_reader& in, std::string& bytes) {
  std::string_view run;
  if (!counted_run(in, run)) return false;
  bytes.assign(run.data(), run.size());
  return true;
}

// The byte arrays of `kind` must hold as many bytes as their size parameters say.
template <typename Values>
bool sizes_agree(const rpc_procedure& procedure, const Values& values, rpc_param_kind kind) {
  for (unsigned i = 0; i < procedure.param_count; ++i) {
    const rpc_param& param = procedure.params[i];
    if (param.kind != kind) continue;
    const LONG count = values[param.size_param].number;
    const std::size_t have = values[i].null ? 0 : values[i].bytes.size();
    // The sign is tested before the cast, which would turn a negative count into a huge one. A
    // null array agrees only with a count of 0.
    if (count < 0 || static_cast<std::size_t>(count) != have) return false;
  }
  return true;
}

// About the bytes a call body (`in`) or a reply encodes `args` in (room made at once, so that a
// large parameter is not copied again as the body grows behind it).
std::size_t encoded_bytes(const rpc_procedure& procedure, const std::vector<rpc_arg>& args, bool in) {
  // A reply begins with its 4-byte result.
  std::size_t bytes = in ? 0 : 4;
  for (unsigned i = 0; i < procedure.param_count; ++i) {
    const rpc_param_kind kind = procedure.params[i].kind;
    if (in ? !travels_in(kind) : !travels_out(kind)) continue;
    // The 9 covers a presence flag, a count and a terminator with some to spare, and is also
    // enough for a number. An estimate that is too low costs only a reallocation.
    bytes += is_context(kind) ? 8 : 9 + args[i].bytes.size() + 2 * args[i].text.size();
  }
  return bytes;
}

}  // namespace

void put_u32(std::string& out, std::uint32_t value) {
  put_u16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  put_u16(out, static_cast<std::uint16_t>(value >> 16));
}

std::string encode_join_body(std::uint64_t context_id) {
  std::string out;
  put_u64(out, context_id);
  return out;
}

// context_id is written even when the body is refused, so callers must go by the return value.
bool decode_join_body(std::string_view body, std::uint64_t& context_id) {
  body_reader in(body);
  context_id = in.number(8);
  return in.ok() && in.at_end() && context_id != 0;
}

// Gives 16 bytes: the first three fields little-endian, Data4 in its stored order.
std::string encode_uuid(const UUID& uuid) {
  std::string out;
  put_u32(out, uuid.Data1);
  put_u16(out, uuid.Data2);
  put_u16(out, uuid.Data3);
  out.append(reinterpret_cast<const char*>(uuid.Data4), sizeof uuid.Data4);
  return out;
}

// The fields must add up to kHeaderBytes, as the copy below takes exactly that many:
// 4+1+1+2+4+16+2+2+16+4+4 = 56. Their order must match read_frame_header.
std::array<char, kHeaderBytes> encode_header(const frame_header& header, std::uint32_t length) {
  std::string out;
  put_u32(out, kMagic);
  put_u8(out, kWireVersion);
  put_u8(out, static_cast<std::uint8_t>(header.type));
  put_u16(out, 0);
  put_u32(out, header.call_id);
  out += encode_uuid(header.interface_id.SyntaxGUID);
  put_u16(out, header.interface_id.SyntaxVersion.MajorVersion);
  put_u16(out, header.interface_id.SyntaxVersion.MinorVersion);
  out += encode_uuid(header.object);
  put_u32(out, header.procedure);
  put_u32(out, length);
  std::array<char, kHeaderBytes> bytes;
  std::memcpy(bytes.data(), out.data(), kHeaderBytes);
  return bytes;
}

std::string encode_frame(const frame_header& header, std::string_view body) {
  const auto head = encode_header(header, static_cast<std::uint32_t>(body.size()));
  std::string out;
  out.reserve(kHeaderBytes + body.size());
  out.append(head.data(), head.size());
  out += body;
  return out;
}

namespace {

// A buffer this large is let go of once it is empty: after a large frame a connection keeps no
// more than a small one needs.
constexpr std::size_t kKeptParserBytes = 128 * 1024;

// The header at the front of `bytes` (at least kHeaderBytes); false when it is not ours or
// announces more than kMaxBodyBytes.
bool read_frame_header(std::string_view bytes, frame_header& header, std::uint32_t& length) {
  body_reader in(bytes.substr(0, kHeaderBytes));
  const auto magic = in.number(4);
  const auto version = in.number(1);
  const auto type = in.number(1);
  const auto flags = in.number(2);
  header.call_id = static_cast<std::uint32_t>(in.number(4));
  header.interface_id.SyntaxGUID = read_uuid(in);
  header.interface_id.SyntaxVersion.MajorVersion = static_cast<USHORT>(in.number(2));
  header.interface_id.SyntaxVersion.MinorVersion = static_cast<USHORT>(in.number(2));
  header.object = read_uuid(in);
  header.procedure = static_cast<std::uint32_t>(in.number(4));
  const auto announced = in.number(4);
  // The type is checked before it is cast to the enum. A body of exactly kMaxBodyBytes is still
  // accepted. On failure other fields of `header` may have been overwritten, but type and length
  // have not.
  if (magic != kMagic || version != kWireVersion || type > static_cast<unsigned>(frame_type::join) || flags != 0 ||
      announced > kMaxBodyBytes)
    return false;
  header.type = static_cast<frame_type>(type);
  length = static_cast<std::uint32_t>(announced);
  return true;
}

}  // namespace

// Bytes are shared out in stream order: first the rest of a dropped body, then the body being
// collected apart, and what remains goes to buffer_ as the following frames. A broken parser
// ignores them.
void frame_parser::push(const char* data, std::size_t size) {
  if (broken_) return;
  // With 100 bytes still to drop, a push of 150 discards 100 and passes 50 on.
  const auto dropped = static_cast<std::size_t>(std::min<std::uint64_t>(dropping_, size));
  dropping_ -= dropped;
  if (dropped == size) return;
  data += dropped;
  size -= dropped;
  if (apart_ && apart_left_ > 0) {
    const std::size_t taken = std::min(apart_left_, size);
    // Grown only when needed, since body_ may already be longer from room made earlier or from a
    // recycled buffer.
    if (body_.size() < apart_filled_ + taken) body_.resize(apart_filled_ + taken);
    std::memcpy(body_.data() + apart_filled_, data, taken);
    apart_filled_ += taken;
    apart_left_ -= taken;
    if (taken == size) return;
    data += taken;
    size -= taken;
  }
  if (consumed_ > 0 && consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  // Must come before the append, which could otherwise reallocate past the limit.
  if (buffer_limit_ != 0) make_bounded_room(size);
  buffer_.append(data, size);
}

// A bounded parser's buffer is made at its limit at once (std::string grows by doubling) and
// its bytes moved to the front when the room behind them runs out, so that it never grows
// beyond the limit while the reader pushes within push_room().
void frame_parser::make_bounded_room(std::size_t size) {
  if (buffer_.capacity() < buffer_limit_) {
    std::string bounded;
    bounded.reserve(buffer_limit_);
    // Only the bytes not yet consumed are copied, so consumed_ starts again at 0.
    bounded.append(buffer_, consumed_);
    buffer_.swap(bounded);
    consumed_ = 0;
  } else if (buffer_.size() + size > buffer_.capacity() && consumed_ > 0) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
}

std::size_t frame_parser::body_buffer_room() const {
  // A string without heap memory counts as having no room, although its inline capacity is not 0.
  // That makes body_growth() ask for a real buffer.
  return heap_bytes_of(body_) == 0 ? 0 : body_.capacity() - apart_filled_;
}

std::size_t frame_parser::push_room() const {
  if (buffer_limit_ == 0) return static_cast<std::size_t>(-1);
  // A body collected apart takes the bytes first, within the room its buffer has (a bounded
  // parser's grows only in grow_body).
  if (apart_ && body_buffer_room() < apart_left_) return body_buffer_room();
  const std::size_t held = buffer_.size() - consumed_;
  // Dropped bytes take no memory, so they come on top of the buffer's room. With a limit of 1056,
  // nothing held and 300 bytes to drop, a reader may push 1356.
  const std::uint64_t room = dropping_ + (apart_ ? apart_left_ : 0) + (held < buffer_limit_ ? buffer_limit_ - held : 0);
  return static_cast<std::size_t>(std::min<std::uint64_t>(room, static_cast<std::size_t>(-1)));
}

void frame_parser::release_buffer() {
  if (buffer_.size() == consumed_) {
    // Swapped with an empty string because clear() would keep the capacity.
    std::string().swap(buffer_);
    consumed_ = 0;
  }
}

std::size_t frame_parser::heap_bytes() const { return heap_bytes_of(buffer_) + heap_bytes_of(body_); }

void frame_parser::recycle(std::string&& spent) {
  // The larger buffer wins. A refused one is not moved from, and nothing is replaced while body_
  // is being filled.
  if (apart_ || spent.capacity() <= body_.capacity()) return;
  body_ = std::move(spent);  // its bytes are room the next body overwrites: not cleared again
}

void frame_parser::release_spare() {
  if (!apart_) std::string().swap(body_);
}

// Bytes already waiting in the socket have come too: a buffer made for them at once spares the
// growth steps (and the copies and allocator churn of each) that a body sent whole would take.
std::size_t frame_parser::first_body_capacity(std::size_t waiting) const {
  const std::size_t have = buffered() - kHeaderBytes;
  // For a body of 1,000,000 bytes with 1,000 come and 200,000 waiting this gives 201,000; with
  // none waiting it gives kApartBodyBytes.
  return std::min<std::size_t>(taken_length_, std::max(kApartBodyBytes, have + waiting));
}

std::size_t frame_parser::grown_body_capacity(std::size_t waiting) const {
  // A full buffer of 65,536 bytes grows to 131,072, or further when more is waiting, up to the
  // whole body's length.
  const std::size_t step = std::max({kApartBodyBytes, 2 * body_.capacity(), apart_filled_ + waiting});
  return std::min<std::size_t>(apart_filled_ + apart_left_, step);
}

void frame_parser::collect_apart(bool room_at_once, std::size_t waiting) {
  // Read before apart_ is set, because buffered() counts differently from then on.
  const std::size_t have = buffered() - kHeaderBytes;  // less than the body: the frame is not whole
  // A bounded parser's body goes into the kept buffer when that holds it whole, else into one of
  // its own that grows with the bytes: what it holds follows what came, never what a peer
  // announced. Made room for at once (another parser), the memory is only reserved. Either way
  // room is made (and cleared) just ahead of the bytes as they come; a buffer's old bytes are
  // room to write over.
  if (buffer_limit_ != 0) {
    in_kept_ = body_.capacity() >= taken_length_;
    if (!in_kept_) {
      std::string own;
      if (have > 0) own.reserve(first_body_capacity(waiting));  // a fresh string's reserve is exact
      body_.swap(own);                                          // without a byte yet: no buffer
    }
  } else if (room_at_once && body_.capacity() < taken_length_) {
    std::string().swap(body_);  // grown from a buffer already made, it could take twice the room
    body_.reserve(taken_length_);
  }
  if (body_.size() < have) body_.resize(have);
  // Copied before consume(), which may clear or free buffer_.
  std::memcpy(body_.data(), buffer_.data() + consumed_ + kHeaderBytes, have);
  apart_ = true;
  apart_filled_ = have;
  apart_left_ = taken_length_ - have;
  // This empties buffer_: as the body is not whole, no byte of a later frame can have come.
  consume(kHeaderBytes + have);
  if (buffer_limit_ != 0) release_buffer();  // a bounded parser holds no more than the body's room meanwhile
}

// The span points into body_, so it must be filled and reported to body_received() before another
// call changes that buffer.
std::span<char> frame_parser::body_room() {
  if (!apart_ || apart_left_ == 0) return {};
  if (body_.size() <= apart_filled_) {  // room growing with the body: at most as much again
    // The room doubles with what has come: 65,536 bytes filled allow up to 131,072 in all. An
    // announced length alone therefore does not make the string large.
    std::size_t room = apart_filled_ + std::min(apart_left_, std::max(kApartBodyBytes, apart_filled_));
    // Kept within the capacity, so that the resize does not reallocate. With no capacity left the
    // span is empty.
    if (buffer_limit_ != 0) room = std::min(room, apart_filled_ + body_buffer_room());  // grown only by grow_body
    body_.resize(room);
  }
  // A recycled body_ may be longer than this body, so the span is also cut at the bytes it still
  // lacks; more would belong to the next frame.
  return {body_.data() + apart_filled_, std::min(body_.size() - apart_filled_, apart_left_)};
}

// `bytes` must not exceed the span that body_room() gave, or apart_left_ would wrap around.
void frame_parser::body_received(std::size_t bytes) {
  apart_filled_ += bytes;
  apart_left_ -= bytes;
}

// Views and pointers into buffer_ do not survive this call, so callers copy what they need first.
void frame_parser::consume(std::size_t bytes) {
  consumed_ += bytes;
  if (consumed_ == buffer_.size()) {
    consumed_ = 0;
    if (buffer_.capacity() > kKeptParserBytes)
      std::string().swap(buffer_);
    else
      buffer_.clear();
  } else if (consumed_ > buffer_.size() / 2) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
}

// One push may complete several frames, so a reader calls this until it no longer returns a frame.
parse_status frame_parser::next(frame& out) {
  if (broken_) return parse_status::broken;
  if (apart_) {
    if (apart_left_ > 0) return parse_status::need_more;
    out.header = taken_header_;
    // Cuts off room that was made but not filled, so the frame carries exactly its own bytes.
    body_.resize(apart_filled_);
    out.body.clear();
    out.body.swap(body_);  // the body handed over, the frame's old buffer kept for the next one
    apart_ = false;
    in_kept_ = false;
    taken_ = false;
    return parse_status::frame;
  }
  if (dropping_ > 0 || buffered() < kHeaderBytes) return parse_status::need_more;
  frame_header header = taken_header_;
  std::uint32_t length = taken_length_;
  // A header taken earlier was checked then and is not read again.
  if (!taken_ && !read_frame_header(std::string_view(buffer_).substr(consumed_), header, length)) {
    broken_ = true;
    // Frame boundaries are lost after a bad header, so the buffered bytes are useless and their
    // memory is given back.
    std::string().swap(buffer_);
    consumed_ = 0;
    return parse_status::broken;
  }
  if (buffered() - kHeaderBytes < length) {
    // A large unfinished body moves to body_ even when the reader never asked for its header. A
    // smaller one stays in buffer_ until it is whole.
    if (length > apart_above_) {
      taken_ = true;
      taken_header_ = header;
      taken_length_ = length;
      collect_apart(false, 0);
    }
    return parse_status::need_more;
  }
  out.header = header;
  // A body already whole in buffer_ is copied out whatever its length, since the bytes behind it
  // may belong to the next frame.
  out.body.assign(buffer_, consumed_ + kHeaderBytes, length);
  taken_ = false;
  consume(kHeaderBytes + length);
  return parse_status::frame;
}

bool frame_parser::take_new_header(frame_header& header, std::uint32_t& length) {
  if (broken_ || taken_ || dropping_ > 0 || buffered() < kHeaderBytes) return false;
  if (!read_frame_header(std::string_view(buffer_).substr(consumed_), header, length)) return false;  // next() breaks
  // Gives the header out only once; next(), drop_taken() or drop_collected() clears this for the
  // following frame.
  taken_ = true;
  taken_header_ = header;
  taken_length_ = length;
  return true;
}

void frame_parser::drop_taken() {
  if (!taken_ || apart_) return;
  taken_ = false;
  const std::uint64_t whole = kHeaderBytes + std::uint64_t{taken_length_};
  const std::size_t have = buffered();
  if (have >= whole) {
    consume(static_cast<std::size_t>(whole));
    return;
  }
  // For a body of 1,000 bytes with the header and 300 bytes come, whole is 1,056 and have is 356,
  // so 700 are left to drop. `have` must be read before consume() changes it.
  dropping_ = whole - have;
  consume(have);
  if (buffer_limit_ != 0) release_buffer();
}

// The conditions follow the path through collect_taken() and collect_apart(), so that a reader can
// learn the cost beforehand; a change there must be made here too. A taken frame has its whole
// header buffered, so the subtraction does not wrap.
std::size_t frame_parser::collect_taken_bytes(std::size_t waiting) const {
  if (buffer_limit_ == 0 || !taken_ || apart_ || buffered() - kHeaderBytes >= taken_length_ ||
      taken_length_ <= apart_above_ || body_.capacity() >= taken_length_ || buffered() == kHeaderBytes)
    return 0;
  return first_body_capacity(waiting) + 1;  // with its terminator
}

// Stays 0 for a kept buffer, which was chosen because it holds the whole body.
std::size_t frame_parser::body_growth(std::size_t waiting) const {
  if (buffer_limit_ == 0 || !apart_ || in_kept_ || apart_left_ == 0 || body_buffer_room() > 0) return 0;
  return grown_body_capacity(waiting) + 1;
}

// Pass the same `waiting` as to body_growth(), or the buffer made may differ from the size it
// gave. The old and the new buffer exist together until the copy is done.
void frame_parser::grow_body(std::size_t waiting) {
  if (body_growth(waiting) == 0) return;
  std::string grown;
  grown.reserve(grown_body_capacity(waiting));
  grown.assign(body_.data(), apart_filled_);
  body_.swap(grown);
}

void frame_parser::drop_collected() {
  if (!apart_) return;
  // The header and the bytes collected have already left buffer_, so unlike in drop_taken() only
  // the missing bytes count.
  dropping_ = apart_left_;
  apart_ = false;
  taken_ = false;
  apart_filled_ = 0;
  apart_left_ = 0;
  // in_kept_ is set only by a bounded parser, so another parser gives up its buffer here as well.
  if (!in_kept_) std::string().swap(body_);
  in_kept_ = false;
}

void frame_parser::collect_taken(std::size_t waiting) {
  if (!taken_ || apart_) return;
  if (buffered() - kHeaderBytes >= taken_length_) return;  // whole already
  if (taken_length_ > apart_above_) return collect_apart(true, waiting);
  // A small body stays in buffer_. Its frame is moved to the front first, so that the reserve
  // below covers header and body without a later growth step.
  if (consumed_ > 0) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  buffer_.reserve(kHeaderBytes + std::size_t{taken_length_});
}

// The inout kinds count in both directions. A kind not listed travels in neither, so a new one
// must be added here and in the encoders and decoders.
bool travels_in(rpc_param_kind kind) {
  switch (kind) {
    case rpc_param_kind::in_long:
    case rpc_param_kind::in_narrow:
    case rpc_param_kind::in_wide:
    case rpc_param_kind::in_bytes:
    case rpc_param_kind::in_raw:
    case rpc_param_kind::inout_long:
    case rpc_param_kind::in_context:
    case rpc_param_kind::inout_context:
      return true;
    default:
      return false;
  }
}

bool travels_out(rpc_param_kind kind) {
  switch (kind) {
    case rpc_param_kind::out_narrow:
    case rpc_param_kind::out_bytes:
    case rpc_param_kind::inout_long:
    case rpc_param_kind::inout_context:
    case rpc_param_kind::out_context:
      return true;
    default:
      return false;
  }
}

bool is_context(rpc_param_kind kind) {
  return kind == rpc_param_kind::in_context || kind == rpc_param_kind::inout_context ||
         kind == rpc_param_kind::out_context;
}

// The encoders and decoders index by size_param without checking it, so a table must pass here
// before it is used with them.
bool valid_procedure(const rpc_procedure& procedure) {
  if (procedure.param_count > 0 && procedure.params == nullptr) return false;
  for (unsigned i = 0; i < procedure.param_count; ++i) {
    const rpc_param& param = procedure.params[i];
    if (is_context(param.kind) && param.context_type == nullptr) return false;
    // in_raw takes the rest of the body, so no parameter could be read after it.
    if (param.kind == rpc_param_kind::in_raw && procedure.param_count != 1) return false;
    // The range is tested before the index is used.
    if (param.kind == rpc_param_kind::in_bytes && (param.size_param >= procedure.param_count ||
                                                   procedure.params[param.size_param].kind != rpc_param_kind::in_long))
      return false;
    // The size must be an inout_long because the reply has to carry it for decode_reply_body() to
    // compare.
    if (param.kind == rpc_param_kind::out_bytes &&
        (param.size_param >= procedure.param_count ||
         procedure.params[param.size_param].kind != rpc_param_kind::inout_long))
      return false;
  }
  return true;
}

std::string encode_call_body(const rpc_procedure& procedure, const std::vector<rpc_arg>& args,
                             const std::vector<std::uint64_t>& context_ids) {
  std::string out;
  encode_call_body(procedure, args, context_ids, out);
  return out;
}

// `args` and `context_ids` need an entry for each parameter, including those that do not travel
// in; these write nothing.
void encode_call_body(const rpc_procedure& procedure, const std::vector<rpc_arg>& args,
                      const std::vector<std::uint64_t>& context_ids, std::string& out) {
  out.clear();
  out.reserve(encoded_bytes(procedure, args, true));
  for (unsigned i = 0; i < procedure.param_count; ++i) {
    const rpc_arg& arg = args[i];
    switch (procedure.params[i].kind) {
      case rpc_param_kind::in_long:
      case rpc_param_kind::inout_long:
        put_u32(out, static_cast<std::uint32_t>(arg.number));
        break;
      case rpc_param_kind::in_narrow:
        put_narrow(out, arg.bytes);
        break;
      case rpc_param_kind::in_wide:
        put_wide(out, arg.text);
        break;
      case rpc_param_kind::in_bytes:
        put_counted(out, arg.bytes);
        break;
      case rpc_param_kind::in_raw:
        out += arg.bytes;
        break;
      case rpc_param_kind::in_context:
      case rpc_param_kind::inout_context:
        put_u64(out, context_ids[i]);
        break;
      default:
        break;
    }
  }
}

// On false, `args` and `context_ids` may hold part of the call and must not be used. An id of 0 is
// accepted here.
bool decode_call_body(const rpc_procedure& procedure, std::string_view body, std::vector<rpc_arg>& args,
                      std::vector<std::uint64_t>& context_ids) {
  args.resize(procedure.param_count);
  for (rpc_arg& arg : args) {  // their strings' memory is kept for this call's parameters
    arg.number = 0;
    arg.bytes.clear();
    arg.text.clear();
    arg.null = false;
    arg.context = nullptr;
  }
  context_ids.assign(procedure.param_count, 0);
  body_reader in(body);
  for (unsigned i = 0; i < procedure.param_count && in.ok(); ++i) {
    rpc_arg& arg = args[i];
    switch (procedure.params[i].kind) {
      case rpc_param_kind::in_long:
      case rpc_param_kind::inout_long:
        // The number passes through 32 unsigned bits to get its sign back: FF FF FF FF becomes -1.
        arg.number = static_cast<LONG>(static_cast<std::uint32_t>(in.number(4)));
        break;
      case rpc_param_kind::in_narrow:
        if (!read_narrow(in, arg.bytes)) return false;
        break;
      case rpc_param_kind::in_wide:
        if (!read_wide(in, arg.text)) return false;
        break;
      case rpc_param_kind::in_bytes:
        if (!read_counted(in, arg.bytes)) return false;
        break;
      case rpc_param_kind::in_raw:
        arg.bytes.assign(in.rest());
        break;
      case rpc_param_kind::in_context:
      case rpc_param_kind::inout_context:
        context_ids[i] = in.number(8);
        break;
      default:
        break;
    }
  }
  // Bytes left over after the last parameter are refused too, so both sides must agree on the
  // whole parameter list.
  return in.ok() && in.at_end() && sizes_agree(procedure, args, rpc_param_kind::in_bytes);
}

std::string encode_reply_body(const rpc_procedure& procedure, LONG result, const std::vector<rpc_arg>& args,
                              const std::vector<std::uint64_t>& context_ids) {
  std::string out;
  encode_reply_body(procedure, result, args, context_ids, out);
  return out;
}

void encode_reply_body(const rpc_procedure& procedure, LONG result, const std::vector<rpc_arg>& args,
                       const std::vector<std::uint64_t>& context_ids, std::string& out) {
  out.clear();
  out.reserve(encoded_bytes(procedure, args, false));
  put_u32(out, static_cast<std::uint32_t>(result));
  for (unsigned i = 0; i < procedure.param_count; ++i) {
    const rpc_arg& arg = args[i];
    switch (procedure.params[i].kind) {
      case rpc_param_kind::out_narrow:
        // The flag keeps null apart from empty: a null string is the single byte 00, an empty one
        // is 01, 01 00 00 00, 00.
        put_u8(out, arg.null ? 0 : 1);
        if (!arg.null) put_narrow(out, arg.bytes);
        break;
      case rpc_param_kind::out_bytes:
        put_u8(out, arg.null ? 0 : 1);
        if (!arg.null) put_counted(out, arg.bytes);
        break;
      case rpc_param_kind::inout_long:
        put_u32(out, static_cast<std::uint32_t>(arg.number));
        break;
      case rpc_param_kind::inout_context:
      case rpc_param_kind::out_context:
        put_u64(out, context_ids[i]);
        break;
      default:
        break;
    }
  }
}

// `args` must already have an entry for each parameter, as it is not resized here. The views in
// `outs` point into `body`, which must stay unchanged until they are copied.
bool decode_reply_body(const rpc_procedure& procedure, std::string_view body, LONG& result, std::vector<rpc_arg>& args,
                       std::vector<std::uint64_t>& context_ids) {
  // Read first (the out strings as runs of the body), written into `args` once all of it holds.
  struct out_value {
    LONG number = 0;
    std::string_view bytes;
    bool null = false;
  };
  body_reader in(body);
  const auto answer = static_cast<LONG>(static_cast<std::uint32_t>(in.number(4)));
  std::vector<out_value> outs(procedure.param_count);
  std::vector<std::uint64_t> ids(procedure.param_count, 0);
  for (unsigned i = 0; i < procedure.param_count && in.ok(); ++i) {
    out_value& value = outs[i];
    switch (procedure.params[i].kind) {
      case rpc_param_kind::out_narrow:
      case rpc_param_kind::out_bytes: {
        const auto present = in.number(1);
        // Only 0 and 1 are valid flags; another value means the body does not match the table.
        if (present > 1) return false;
        value.null = present == 0;
        if (value.null) break;
        const bool read = procedure.params[i].kind == rpc_param_kind::out_narrow ? narrow_run(in, value.bytes)
                                                                                 : counted_run(in, value.bytes);
        if (!read) return false;
        break;
      }
      case rpc_param_kind::inout_long:
        value.number = static_cast<LONG>(static_cast<std::uint32_t>(in.number(4)));
        break;
      case rpc_param_kind::inout_context:
      case rpc_param_kind::out_context:
        ids[i] = in.number(8);
        break;
      default:
        break;
    }
  }
  // The last check before anything is written, so a refused reply leaves result, args and
  // context_ids as they were.
  if (!in.ok() || !in.at_end() || !sizes_agree(procedure, outs, rpc_param_kind::out_bytes)) return false;
  result = answer;
  context_ids = std::move(ids);
  for (unsigned i = 0; i < procedure.param_count; ++i) {
    // In-only arguments keep the caller's values, and contexts are returned only through
    // context_ids.
    if (!travels_out(procedure.params[i].kind) || is_context(procedure.params[i].kind)) continue;
    rpc_arg& arg = args[i];
    std::string kept = std::move(arg.bytes);  // its memory takes the new value
    // Resets fields left from the call, such as text. The string is moved out first because this
    // would otherwise discard its memory.
    arg = rpc_arg{};
    arg.bytes = std::move(kept);
    arg.bytes.assign(outs[i].bytes.data(), outs[i].bytes.size());
    arg.number = outs[i].number;
    arg.null = outs[i].null;
  }
  return true;
}

}  // namespace qel::platform::rpc
