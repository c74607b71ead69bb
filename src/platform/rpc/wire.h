// Private to the platform layer: the frames of local RPC and the parameters inside them. All
// numbers little-endian.
//
// Header (56 bytes): magic "QRPC", version 1 (u8), type (u8: call, reply, fault, cancel, join), flags
// (u16, 0), call id (u32), interface UUID (16 bytes: Data1 u32, Data2 u16, Data3 u16, Data4),
// interface version major and minor (u16 each), object UUID (16), procedure (u32), body length
// (u32, at most kMaxBodyBytes). Bodies: a call carries its in parameters, a reply the result
// (i32) and the out parameters, a fault the status (u32), a cancel nothing, a join (a client's
// first frame on a further connection for the calls on its context handles) the u64 id of one
// of the handles it holds.
// Parameters: numbers i32; strings u32 byte count then the bytes, the terminating NUL (narrow)
// or 0 unit (UTF-16LE wide) last and nowhere else; byte arrays u32 count then the bytes (equal
// to their size parameter); out strings and arrays a u8 presence flag first; contexts u64 ids
// (0: none); an in_raw parameter is the rest of the body.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rpcndr.h"

namespace qel::platform::rpc {

enum class frame_type : std::uint8_t { call = 0, reply = 1, fault = 2, cancel = 3, join = 4 };

inline constexpr std::size_t kHeaderBytes = 56;
inline constexpr std::uint32_t kMagic = 0x43505251;  // "QRPC"
inline constexpr std::uint8_t kWireVersion = 1;
inline constexpr std::uint32_t kMaxBodyBytes = 64u << 20;

struct frame_header {
  frame_type type = frame_type::call;
  std::uint32_t call_id = 0;
  RPC_SYNTAX_IDENTIFIER interface_id{};
  UUID object{};
  std::uint32_t procedure = 0;
};

struct frame {
  frame_header header;
  std::string body;
};

// The header of a frame whose body is `length` bytes; a sender writes it and the body together
// (one gathered write), so that the body is never copied behind it.
std::array<char, kHeaderBytes> encode_header(const frame_header& header, std::uint32_t length);
std::string encode_frame(const frame_header& header, std::string_view body);

// Bodies longer than this are collected apart from the bytes that follow them and handed over
// whole (moved, never copied) by frame_parser::next (a bounded parser sets its own length).
inline constexpr std::size_t kApartBodyBytes = 64 * 1024;

enum class parse_status { frame, need_more, broken };

// The heap memory a string holds (a short one, held within the string itself, holds none).
template <typename Text>
std::size_t heap_bytes_of(const Text& text) {
  return text.capacity() > Text().capacity() ? (text.capacity() + 1) * sizeof(typename Text::value_type) : 0;
}

// Frames out of bytes as they arrive: memory grows only with the bytes pushed; a header that
// is not ours or announces more than kMaxBodyBytes is broken (and stays so). A reader may judge
// a frame by its header before its body comes: drop it (the body is then discarded as it
// arrives) or collect its body apart at once. A body longer than kApartBodyBytes is collected in
// a buffer of its own, which next() hands over; a reader may give a spent body back (recycle) to
// collect the next one in, so that a connection of large calls does not allocate per call.
class frame_parser {
 public:
  frame_parser() = default;
  // A bounded parser (a server's connection): bodies longer than `small_body_bytes` are
  // collected apart (collect_taken), in the kept body buffer when it holds the whole body, else
  // in one that grows with the bytes as the reader lets it (body_growth, grow_body), and its
  // own buffer holds at most kHeaderBytes + small_body_bytes bytes, as long as a reader pushes
  // at most push_room() at a time; so it holds no more than the bytes that came need.
  explicit frame_parser(std::size_t small_body_bytes)
      : apart_above_(small_body_bytes), buffer_limit_(kHeaderBytes + small_body_bytes) {}
  void push(const char* data, std::size_t size);
  // The bytes a reader may push now (a bounded parser's; any number for one that is not).
  std::size_t push_room() const;
  parse_status next(frame& out);
  // The bytes of frames not handed over yet (a body collected apart with its header).
  std::size_t buffered() const { return buffer_.size() - consumed_ + (apart_ ? kHeaderBytes + apart_filled_ : 0); }
  // Bytes of a frame have come and the frame is not whole yet (or its body is being dropped).
  bool in_frame() const { return buffered() > 0 || dropping_ > 0 || apart_; }
  // While a body is collected apart: room at its end that a reader may receive into directly
  // (at most the bytes it still lacks; empty otherwise), then tell how many came.
  std::span<char> body_room();
  void body_received(std::size_t bytes);
  // A body buffer for the next large body: kept when it holds more than the one kept now.
  void recycle(std::string&& spent);
  // Whether a buffer given back would be kept for the next large body.
  bool wants_spare() const { return !apart_ && body_.capacity() <= kApartBodyBytes; }
  // Lets go of the kept body buffer (not of one being filled).
  void release_spare();
  // Lets go of its own buffer when it holds no bytes of a frame.
  void release_buffer();
  // The heap memory of the kept body buffer, also while a body is collected in it (0 while one
  // is collected in a buffer of its own).
  std::size_t kept_body_bytes() const { return apart_ && !in_kept_ ? 0 : heap_bytes_of(body_); }
  // Once per frame, when its header has come whole and is ours: its header and body length.
  bool take_new_header(frame_header& header, std::uint32_t& length);
  // Drops the frame whose header take_new_header gave; next() goes on after it.
  void drop_taken();
  // Collects the body of the frame whose header take_new_header gave apart from now on. A
  // bounded parser collects it in the kept body buffer when that holds it whole, else in a
  // buffer of its own of collect_taken_bytes(), grown later by grow_body; another parser makes
  // room for the whole body at once.
  // `waiting`: the bytes already waiting in the socket, which a bounded parser's buffer takes
  // room for at once (within the body).
  void collect_taken(std::size_t waiting = 0);
  // The heap bytes of the buffer a bounded parser's collect_taken() makes (0: none, the kept one
  // takes the body, or none of its bytes has come yet).
  std::size_t collect_taken_bytes(std::size_t waiting = 0) const;
  // While a bounded parser collects a body in a buffer of its own that has no room left for its
  // next bytes: the heap bytes of the buffer it grows into (twice as large, at least
  // kApartBodyBytes and room for the bytes `waiting` in the socket, at most the body); otherwise 0. A reader grows it
  // (grow_body) before it receives more: until then push_room() is 0.
  std::size_t body_growth(std::size_t waiting = 0) const;
  void grow_body(std::size_t waiting = 0);
  // Drops the body being collected apart: the bytes that came and those still to come (a kept
  // buffer it was collected in stays, its own goes).
  void drop_collected();
  // The memory the parser holds (its buffers' capacity).
  std::size_t held_bytes() const { return buffer_.capacity() + body_.capacity(); }
  // The heap memory its buffers hold (an empty one holds none).
  std::size_t heap_bytes() const;

 private:
  void consume(std::size_t bytes);
  void make_bounded_room(std::size_t size);
  // The taken frame's body goes on in body_, the bytes buffered so far moved there.
  void collect_apart(bool room_at_once, std::size_t waiting);
  // A bounded parser's own body buffer: its first capacity, and the next when it is full.
  std::size_t first_body_capacity(std::size_t waiting) const;
  std::size_t grown_body_capacity(std::size_t waiting) const;
  // The room a bounded parser's body buffer has for the body's next bytes (none in a buffer
  // held within the string itself).
  std::size_t body_buffer_room() const;
  std::size_t apart_above_ = kApartBodyBytes;
  std::size_t buffer_limit_ = 0;  // a bounded parser's; 0: none
  std::string buffer_;
  std::size_t consumed_ = 0;
  std::uint64_t dropping_ = 0;    // body bytes of a dropped frame still to come
  std::string body_;              // the body collected apart; else a kept buffer for the next one (empty)
  bool apart_ = false;            // the taken frame's body is being collected in body_
  std::size_t apart_filled_ = 0;  // its bytes come (body_ may be longer: room made for more)
  std::size_t apart_left_ = 0;    // its bytes still to come
  bool in_kept_ = false;          // a bounded parser collects it in the kept buffer (else its own)
  frame_header taken_header_;     // of the frame take_new_header gave, which next() need not read again
  std::uint32_t taken_length_ = 0;
  bool taken_ = false;
  bool broken_ = false;
};

// In parameters of a call, as the client writes them; contexts are given as ids (one per
// parameter). The second form writes into `out`, whose memory it reuses.
std::string encode_call_body(const rpc_procedure& procedure, const std::vector<rpc_arg>& args,
                             const std::vector<std::uint64_t>& context_ids);
void encode_call_body(const rpc_procedure& procedure, const std::vector<rpc_arg>& args,
                      const std::vector<std::uint64_t>& context_ids, std::string& out);
// The in parameters of a call body into `args` (one per parameter; the memory of strings it
// holds already is reused) and the context ids per parameter; false when they do not unmarshal
// (RPC_X_BAD_STUB_DATA).
bool decode_call_body(const rpc_procedure& procedure, std::string_view body, std::vector<rpc_arg>& args,
                      std::vector<std::uint64_t>& context_ids);
// The reply: result and out parameters (contexts as ids); the second form writes into `out`.
std::string encode_reply_body(const rpc_procedure& procedure, LONG result, const std::vector<rpc_arg>& args,
                              const std::vector<std::uint64_t>& context_ids);
void encode_reply_body(const rpc_procedure& procedure, LONG result, const std::vector<rpc_arg>& args,
                       const std::vector<std::uint64_t>& context_ids, std::string& out);
// The result and the out parameters of a reply into `args` (into the memory their strings hold
// already), the context ids per parameter; false, `args` untouched, when it does not unmarshal.
bool decode_reply_body(const rpc_procedure& procedure, std::string_view body, LONG& result, std::vector<rpc_arg>& args,
                       std::vector<std::uint64_t>& context_ids);

// Whether a parameter travels in the call, in the reply.
bool travels_in(rpc_param_kind kind);
bool travels_out(rpc_param_kind kind);
bool is_context(rpc_param_kind kind);

// A procedure table that holds together: size parameters name a parameter of the right kind,
// contexts have a type, in_raw is alone.
bool valid_procedure(const rpc_procedure& procedure);

// The body of a join frame; false when it is not one (exactly 8 bytes, an id other than 0).
std::string encode_join_body(std::uint64_t context_id);
bool decode_join_body(std::string_view body, std::uint64_t& context_id);

std::string encode_uuid(const UUID& uuid);
void put_u32(std::string& out, std::uint32_t value);

}  // namespace qel::platform::rpc
