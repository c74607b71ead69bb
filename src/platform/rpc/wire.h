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

#include <cstdint>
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

std::string encode_frame(const frame_header& header, std::string_view body);

enum class parse_status { frame, need_more, broken };

// Frames out of bytes as they arrive: memory grows only with the bytes pushed; a header that
// is not ours or announces more than kMaxBodyBytes is broken (and stays so). A reader may judge
// a frame by its header before its body comes: drop it (the body is then discarded as it
// arrives) or make room for it whole.
class frame_parser {
 public:
  void push(const char* data, std::size_t size);
  parse_status next(frame& out);
  std::size_t buffered() const { return buffer_.size() - consumed_; }
  // Bytes of a frame have come and the frame is not whole yet (or its body is being dropped).
  bool in_frame() const { return buffered() > 0 || dropping_ > 0; }
  // Once per frame, when its header has come whole and is ours: its header and body length.
  bool take_new_header(frame_header& header, std::uint32_t& length);
  // Drops the frame whose header take_new_header gave; next() goes on after it.
  void drop_taken();
  // Makes room at once for the whole of the frame whose header take_new_header gave.
  void reserve_taken();
  // The memory the parser holds (its buffer's capacity).
  std::size_t held_bytes() const { return buffer_.capacity(); }

 private:
  void consume(std::size_t bytes);
  std::string buffer_;
  std::size_t consumed_ = 0;
  std::uint64_t dropping_ = 0;  // body bytes of a dropped frame still to come
  frame_header taken_header_;   // of the frame take_new_header gave, which next() need not read again
  std::uint32_t taken_length_ = 0;
  bool taken_ = false;
  bool broken_ = false;
};

// In parameters of a call, as the client writes them; contexts are given as ids (one per
// parameter).
std::string encode_call_body(const rpc_procedure& procedure, const std::vector<rpc_arg>& args,
                             const std::vector<std::uint64_t>& context_ids);
// The in parameters of a call body into `args` (one per parameter) and the context ids per
// parameter; false when they do not unmarshal (RPC_X_BAD_STUB_DATA).
bool decode_call_body(const rpc_procedure& procedure, std::string_view body, std::vector<rpc_arg>& args,
                      std::vector<std::uint64_t>& context_ids);
// The reply: result and out parameters (contexts as ids).
std::string encode_reply_body(const rpc_procedure& procedure, LONG result, const std::vector<rpc_arg>& args,
                              const std::vector<std::uint64_t>& context_ids);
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
