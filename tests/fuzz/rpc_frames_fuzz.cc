// Frames and parameters of local RPC from any bytes, as a server (and a client) reads them:
// the parser keeps only what arrived (a server's bounded one no more than its buffer and a body
// buffer that grows with the bytes that came), every frame's body is unmarshalled as a join, as a call and
// as a reply of procedures of every parameter kind, and nothing is read past the body. As a
// reader does, every other piece goes straight into the room the parser shows for a large body,
// each body is given back to the parser once read, and the arguments are kept from one frame to
// the next.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/rpc/wire.h"

namespace {

namespace p = qel::platform;
using kind = p::rpc_param_kind;

const p::rpc_context_type kType{"T", nullptr};
const p::rpc_param kCall[] = {{kind::in_narrow},
                              {kind::in_wide},
                              {kind::in_bytes, 3},
                              {kind::in_long},
                              {kind::in_context, 0, &kType},
                              {kind::inout_context, 0, &kType},
                              {kind::inout_long}};
const p::rpc_param kReply[] = {{kind::out_narrow},
                               {kind::out_bytes, 2},
                               {kind::inout_long},
                               {kind::out_context, 0, &kType},
                               {kind::inout_context, 0, &kType}};
const p::rpc_param kRaw[] = {{kind::in_raw}};
const p::rpc_procedure kProcedures[] = {{kCall, 7, nullptr}, {kReply, 5, nullptr}, {kRaw, 1, nullptr}};

// Hands the parser the next `take` bytes (fewer when its body room is shorter), into its body
// room when `straight` and it shows one, else pushed; returns how many it took.
std::size_t feed(p::rpc::frame_parser& parser, const char* bytes, std::size_t take, bool straight) {
  if (const auto room = straight ? parser.body_room() : std::span<char>(); !room.empty()) {
    take = std::min(take, room.size());
    std::memcpy(room.data(), bytes, take);
    parser.body_received(take);
  } else {
    parser.push(bytes, take);
  }
  return take;
}

// As a server's connection reads: a bounded parser (bodies over 64 bytes apart, here), pushed
// no more than it has room for, each frame judged by its header (dropped or collected apart, by
// the header's first byte of call id), the buffer of a body collected apart grown before more
// is received; its memory never exceeds its buffer and twice the bytes that came (at least a
// step of kApartBodyBytes), whatever a header announced.
void read_bounded(const char* bytes, std::size_t size) {
  constexpr std::size_t kSmall = 64;
  p::rpc::frame_parser parser(kSmall);
  for (std::size_t at = 0, piece = 1; at < size; piece = piece * 2 + 1) {
    parser.grow_body();
    const std::size_t room = parser.body_room().empty() ? parser.push_room() : size;
    const std::size_t take = std::min({piece, size - at, room});
    if (take == 0) break;  // no room: a reader receives nothing more
    at += feed(parser, bytes + at, take, true);
    for (;;) {
      p::rpc::frame_header header;
      std::uint32_t length = 0;
      if (parser.take_new_header(header, length) && length > kSmall) {
        if (header.call_id % 2 == 0)
          parser.drop_taken();
        else
          parser.collect_taken();
      }
      p::rpc::frame received;
      if (parser.next(received) != p::rpc::parse_status::frame) break;
    }
    const std::size_t most =
        p::rpc::kHeaderBytes + kSmall + 1 + std::max(p::rpc::kApartBodyBytes, 2 * parser.buffered()) + 1;
    if (parser.heap_bytes() > most) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_bounded(reinterpret_cast<const char*>(data), size);
  p::rpc::frame_parser parser;
  const char* bytes = reinterpret_cast<const char*>(data);
  // Pieces of growing size, as a socket hands them over.
  std::vector<p::rpc_arg> kept_args[3], kept_outs[3];
  std::size_t at = 0;
  bool straight = false;
  for (std::size_t piece = 1; at < size; piece = piece * 2 + 1, straight = !straight) {
    at += feed(parser, bytes + at, std::min(piece, size - at), straight);
    p::rpc::frame received;
    while (parser.next(received) == p::rpc::parse_status::frame) {
      std::uint64_t joined = 0;
      p::rpc::decode_join_body(received.body, joined);
      for (std::size_t i = 0; i < 3; ++i) {
        const auto& procedure = kProcedures[i];
        std::vector<std::uint64_t> ids;
        p::rpc::decode_call_body(procedure, received.body, kept_args[i], ids);
        kept_outs[i].resize(procedure.param_count);
        p::LONG result = 0;
        p::rpc::decode_reply_body(procedure, received.body, result, kept_outs[i], ids);
      }
      parser.recycle(std::move(received.body));
    }
  }
  // The bodies alone, without a frame around them.
  const std::string body(bytes, size);
  for (const auto& procedure : kProcedures) {
    std::vector<p::rpc_arg> args;
    std::vector<std::uint64_t> ids;
    p::rpc::decode_call_body(procedure, body, args, ids);
  }
  return 0;
}
