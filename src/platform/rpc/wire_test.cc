/*
 * Checks an RPC wire format and its incremental parser in memory: frames are encoded into strings
 * and fed to a frame_parser in chosen pieces. Bytes enter through push, or are copied into
 * body_room and reported with body_received; next hands over whole frames. In between, a reader
 * may take a header with take_new_header, then drop the body or have room made for it with
 * collect_taken; a parser built with a bound also needs grow_body when body_growth is not 0. The
 * last tests encode and decode call and reply bodies against small parameter tables, including
 * bodies that must be refused.
 */
#include "platform/rpc/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace qel::platform::rpc {
namespace {

// The header the frame tests share. Nearly every multi-byte field has bytes that differ from each
// other, so a swapped byte order or a shifted field shows up in the byte comparison; tests that
// corrupt a frame patch the encoded string by offset instead of changing this header.
frame_header SomeHeader() {
  frame_header header;
  header.type = frame_type::reply;
  header.call_id = 0x01020304;
  header.interface_id = {{0xa9332c12, 0x60a0, 0x4032, {0x8f, 0xdf, 0xaf, 0xec, 0x4b, 0x4b, 0x80, 0x02}}, {4, 1}};
  header.object = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  header.procedure = 3;
  return header;
}

TEST(RpcWire, HeaderBytesAsWrittenOut) {
  const std::string bytes = encode_frame(SomeHeader(), "xy");
  // The layout the offsets elsewhere rely on: magic at 0, version at 4, type at 5, flags at 6,
  // call id at 8, interface at 12, object at 32, procedure at 48, body length at 52, body at 56.
  // Numbers are little-endian, so call id 0x01020304 is written 04 03 02 01; the first three GUID
  // fields are swapped the same way, while its last eight bytes keep their order.
  const unsigned char expected[] = {
      'Q',  'R',  'P',  'C',  1,    1,    0,    0,    0x04, 0x03, 0x02, 0x01,  // magic, version, reply
      0x12, 0x2c, 0x33, 0xa9, 0xa0, 0x60, 0x32, 0x40, 0x8f, 0xdf, 0xaf, 0xec, 0x4b, 0x4b, 0x80, 0x02,  // interface
      4,    0,    1,    0,                                                                             // version 4.1
      0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77, 1,    2,    3,    4,    5,    6,    7,    8,     // object
      3,    0,    0,    0,    2,    0,    0,    0,    'x',  'y'};
  // The length is passed explicitly because the expected bytes contain zeros, at which a plain C
  // string would end.
  EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

TEST(RpcWire, FramesArriveInAnyPieces) {
  const std::string two = encode_frame(SomeHeader(), "first") + encode_frame(SomeHeader(), "");
  frame_parser parser;
  frame received;
  std::vector<std::string> bodies;
  for (char byte : two) {
    // One byte at a time puts a split at every possible place, inside the header as well as the
    // body. The inner loop asks again after each frame until the parser has no more whole ones.
    parser.push(&byte, 1);
    while (parser.next(received) == parse_status::frame) bodies.push_back(received.body);
  }
  // The second frame has an empty body and must still be delivered, as soon as its header is
  // complete. The extra parentheses keep the comma inside the braces from splitting the macro's
  // arguments.
  ASSERT_EQ(bodies, (std::vector<std::string>{"first", ""}));
  EXPECT_EQ(received.header.call_id, 0x01020304u);
  EXPECT_EQ(received.header.procedure, 3u);
  EXPECT_EQ(received.header.interface_id.SyntaxVersion.MinorVersion, 1);
  EXPECT_EQ(parser.buffered(), 0u);
}

TEST(RpcWire, BrokenHeadersStayBroken) {
  std::string oversized = encode_frame(SomeHeader(), "");
  // Offset 52 is the body length, little-endian: 01 00 00 04 reads as 0x04000001. The count of 4
  // is needed since the literal holds zero bytes. Each string below likewise spoils a single
  // header field of an otherwise valid frame, so a refusal can come only from that field.
  oversized.replace(52, 4, "\x01\x00\x00\x04", 4);  // 64 MiB + 1
  std::string bad_magic = encode_frame(SomeHeader(), "");
  bad_magic[0] = 'X';
  std::string bad_version = encode_frame(SomeHeader(), "");
  bad_version[4] = 2;
  std::string bad_type = encode_frame(SomeHeader(), "");
  bad_type[5] = 5;  // beyond the last type
  std::string flags = encode_frame(SomeHeader(), "");
  flags[6] = 1;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"oversized", oversized}, {"magic", bad_magic}, {"version", bad_version}, {"type", bad_type}, {"flags", flags}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frame_parser parser;
    frame received;
    parser.push(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(parser.next(received), parse_status::broken);
    // A valid frame pushed after the bad one must not revive the parser: once the header is wrong
    // there is no known place where the next frame starts, so broken is a final state.
    const std::string good = encode_frame(SomeHeader(), "");
    parser.push(good.data(), good.size());
    EXPECT_EQ(parser.next(received), parse_status::broken) << "nothing after a broken frame is read";
  }
}

TEST(RpcWire, AJoinBodyIsOneContextIdOtherThanZero) {
  // The id is written as eight little-endian bytes, lowest first, so 0x0807060504030201 becomes 01
  // to 08 in order.
  EXPECT_EQ(encode_join_body(0x0807060504030201), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  const struct {
    const char* name;
    std::string body;
    bool valid;
    std::uint64_t id;
  } cases[] = {{"an id", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), true, 0x0807060504030201},
               {"id 0", std::string(8, '\0'), false, 0},
               {"too short", std::string(7, '\x01'), false, 0},
               {"too long", std::string(9, '\x01'), false, 0},
               {"empty", "", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t id = 0;
    EXPECT_EQ(decode_join_body(c.body, id), c.valid);
    // The id is compared only for accepted bodies; what a refused body leaves in it is not part of
    // the contract checked here.
    if (c.valid) {
      EXPECT_EQ(id, c.id);
    }
  }
}

TEST(RpcWire, MemoryGrowsOnlyWithTheBytesThatArrived) {
  std::string header = encode_frame(SomeHeader(), "");
  header.replace(52, 4, "\x00\x00\x00\x04", 4);  // announces 64 MiB
  frame_parser parser;
  frame received;
  parser.push(header.data(), header.size());
  parser.push("abc", 3);
  // 0x04000000 is exactly 64 MiB, the largest length accepted, since one byte more is broken in
  // the test above. The frame is therefore merely incomplete, and only the 56 header bytes and the
  // 3 body bytes are buffered.
  EXPECT_EQ(parser.next(received), parse_status::need_more);
  EXPECT_EQ(parser.buffered(), kHeaderBytes + 3);
}

// A reader judges a frame by its header before the body comes: it drops the frame (whose body
// is then discarded as it arrives, whatever the pieces) or makes room for the whole of it.
TEST(RpcWire, AFrameIsJudgedByItsHeaderAndADroppedBodyIsDiscardedAsItComes) {
  const std::string large(1000, 'L');
  const std::string bytes = encode_frame(SomeHeader(), large) + encode_frame(SomeHeader(), "after");
  // The stream is 56 + 1000 + 56 + 5 = 1117 bytes. Pieces of 1 and 7 split the headers, 56
  // delivers the first header with no body byte, and 4096 brings both frames in a single push.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{56}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    frame_parser parser;
    frame received;
    std::vector<std::string> bodies;
    std::size_t headers = 0;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      parser.push(bytes.data() + at, std::min(piece, bytes.size() - at));
      // After any push the parser is either inside a frame or holds nothing; leftover bytes with
      // no frame open would mean it lost its place.
      EXPECT_TRUE(parser.in_frame() || parser.buffered() == 0);
      frame_header header;
      std::uint32_t length = 0;
      // The loop matters when one push brings both headers: dropping the first frame, of length
      // 1000, uncovers the second, of length 5. That one is kept, so the loop breaks and leaves it
      // for next to deliver.
      while (parser.take_new_header(header, length)) {
        ++headers;
        EXPECT_EQ(header.call_id, 0x01020304u);
        if (length != large.size()) {
          EXPECT_FALSE(parser.take_new_header(header, length)) << "once per frame";
          break;
        }
        parser.drop_taken();  // the next frame's header may be here already
      }
      // The bound allows for one piece plus the kept frame's 56 header bytes and 5 body bytes. A
      // parser that stored the dropped 1000 bytes would exceed it with the small pieces.
      EXPECT_LE(parser.buffered(), piece + kHeaderBytes + 5) << "nothing of the dropped body is kept";
      while (parser.next(received) == parse_status::frame) bodies.push_back(received.body);
    }
    EXPECT_EQ(headers, 2u);
    EXPECT_EQ(bodies, std::vector<std::string>{"after"});
    EXPECT_FALSE(parser.in_frame());
  }
}

TEST(RpcWire, ARoomyFrameIsMadeRoomForAndItsBufferLetGoOfOnceWhole) {
  const std::string body(1 << 20, 'R');
  const std::string bytes = encode_frame(SomeHeader(), body);
  frame_parser parser;
  parser.push(bytes.data(), kHeaderBytes + 10);
  frame_header header;
  std::uint32_t length = 0;
  ASSERT_TRUE(parser.take_new_header(header, length));
  EXPECT_EQ(length, body.size());
  // This parser is built without a bound, so it reserves the whole announced frame here, although
  // only 10 body bytes have come. The bounded parsers below grow with the bytes received instead.
  parser.collect_taken();
  EXPECT_GE(parser.held_bytes(), bytes.size());
  EXPECT_LE(parser.body_room().size(), kApartBodyBytes) << "room is made just ahead of the bytes that came";
  parser.push(bytes.data() + kHeaderBytes + 10, bytes.size() - kHeaderBytes - 10);
  frame received;
  ASSERT_EQ(parser.next(received), parse_status::frame);
  EXPECT_EQ(received.body, body);
  EXPECT_LE(parser.held_bytes(), std::size_t{128 * 1024}) << "a connection keeps no large buffer between frames";
  std::string bad = encode_frame(SomeHeader(), "");
  bad[0] = 'X';
  parser.push(bad.data(), bad.size());
  // take_new_header only declines a header with the wrong magic; it is next that reports the
  // broken state, so a reader must still call next when no header is offered.
  EXPECT_FALSE(parser.take_new_header(header, length)) << "not ours";
  EXPECT_EQ(parser.next(received), parse_status::broken);
}

// Bytes already waiting in the socket have come too: a bounded parser makes room for them at once,
// at the header (a body sent whole takes one buffer, not a chain of growths) and when it grows,
// within the body, never for more than came.
// Receives bytes [from, to) of `whole` straight into the room the parser shows, each piece
// fitting the room it already has.
void ReceiveIntoTheRoomMade(frame_parser& parser, const std::string& whole, std::size_t from, std::size_t to) {
  for (std::size_t at = from; at < to;) {
    // body_growth returns 0 while the buffer still has room. Checking it on each round proves that
    // the caller made the buffer large enough and that no growth is due before `to`.
    EXPECT_EQ(parser.body_growth(), 0u) << "room for every byte at " << at;
    const std::span<char> room = parser.body_room();
    // With empty room nothing would be copied and `at` would not advance, so the loop would not
    // end. The fatal assertion returns from this helper only, not from the calling test.
    ASSERT_FALSE(room.empty());
    const std::size_t taken_now = std::min(room.size(), to - at);
    std::memcpy(room.data(), whole.data() + at, taken_now);
    // The parser cannot see the memcpy, so it has to be told how many bytes were written before it
    // is asked for room again.
    parser.body_received(taken_now);
    at += taken_now;
  }
}

TEST(RpcWire, ABoundedParserMakesRoomAtOnceForTheBytesWaitingInTheSocket) {
  constexpr std::size_t kSmall = 4040;
  constexpr std::size_t kBody = 600 * 1024;
  const std::string whole = encode_frame(SomeHeader(), std::string(kBody, 'w'));
  frame_parser parser(kSmall);
  parser.push(whole.data(), kHeaderBytes + 1000);
  frame_header taken;
  std::uint32_t length = 0;
  ASSERT_TRUE(parser.take_new_header(taken, length));
  // collect_taken_bytes only answers what collect_taken would allocate, so it can be asked with
  // different waiting counts before the choice is made. Here 1000 body bytes came and 204800 wait,
  // which gives 205801; the 1 added leaves room for the terminator of the string holding the body.
  EXPECT_EQ(parser.collect_taken_bytes(200 * 1024), 1000 + 200 * 1024 + 1u) << "what came and what waits";
  EXPECT_EQ(parser.collect_taken_bytes(1u << 20), kBody + 1) << "never more than the body";
  EXPECT_EQ(parser.collect_taken_bytes(0), (64u << 10) + 1) << "nothing waits: the first step";
  parser.collect_taken(200 * 1024);
  // Exact equality also means that the small buffer that first held the header and the 1000 bytes
  // no longer counts.
  EXPECT_EQ(parser.heap_bytes(), 1000 + 200 * 1024 + 1u) << "the buffer made is the one counted";
  ReceiveIntoTheRoomMade(parser, whole, kHeaderBytes + 1000, kHeaderBytes + 1000 + 200 * 1024);
  // The buffer is now full with 205800 bytes, so growth is due. With 10 bytes waiting, doubling
  // wins and gives 411601; with 1 MiB waiting, the size stops at the body's end, 614401.
  EXPECT_EQ(parser.body_growth(10), 2 * (1000 + 200 * 1024) + 1u) << "twice as large when little waits";
  EXPECT_EQ(parser.body_growth(1u << 20), kBody + 1) << "the rest of the body when it all waits";
  parser.grow_body(1u << 20);
  EXPECT_EQ(parser.heap_bytes(), kBody + 1);
  ReceiveIntoTheRoomMade(parser, whole, kHeaderBytes + 1000 + 200 * 1024, whole.size());
  frame received;
  ASSERT_EQ(parser.next(received), parse_status::frame);
  EXPECT_EQ(received.body, std::string(kBody, 'w'));
}

// A server's bounded parser collects a body apart in a buffer that follows the bytes that came:
// none for a header alone, then a step of 64 KiB, twice as large each time it is full (never
// larger than the body), whatever the header announced; a body dropped on the way lets go of
// its buffer and of the bytes still to come. A kept buffer that holds the whole body takes it
// without growing.
TEST(RpcWire, ABoundedParsersBodyBufferFollowsTheBytesThatCameNotTheLengthAnnounced) {
  constexpr std::uint32_t kAnnounced = 16u << 20;
  constexpr std::size_t kSmall = 4040;
  std::string header = encode_frame(SomeHeader(), "");
  header.replace(52, 4, "\x00\x00\x00\x01", 4);  // 16 MiB
  frame_parser parser(kSmall);
  parser.push(header.data(), header.size());
  frame_header taken;
  std::uint32_t length = 0;
  ASSERT_TRUE(parser.take_new_header(taken, length));
  ASSERT_EQ(length, kAnnounced);
  EXPECT_EQ(parser.collect_taken_bytes(), 0u) << "no body byte came: no buffer";
  parser.collect_taken();
  EXPECT_LE(parser.heap_bytes(), kHeaderBytes + kSmall + 1) << "a header alone holds no body buffer";
  // With the header taken and no body buffer yet, there is no place to put a byte. The reader has
  // to call grow_body first, as the loop below does.
  EXPECT_EQ(parser.push_room(), 0u) << "no more is taken until the buffer grows";
  const std::string piece(100 * 1024, 'b');
  std::size_t came = 0;
  std::vector<std::size_t> growths;
  while (came < 3 * 1024 * 1024) {
    if (const std::size_t grown = parser.body_growth(); grown != 0) {
      growths.push_back(grown);
      parser.grow_body();
      EXPECT_EQ(parser.heap_bytes(), grown) << "the buffer made is the one announced";
    }
    const std::span<char> room = parser.body_room();
    ASSERT_FALSE(room.empty());
    const std::size_t taken_now = std::min(room.size(), piece.size());
    std::memcpy(room.data(), piece.data(), taken_now);
    parser.body_received(taken_now);
    came += taken_now;
    // The memory held stays within twice the bytes received, apart from the first step, so a peer
    // that announces 16 MiB and sends little costs little.
    EXPECT_LE(parser.heap_bytes(), std::max<std::size_t>(kApartBodyBytes, 2 * came) + 1);
  }
  // Each step fills before the next is made: 64 KiB, 128 KiB and so on up to 2 MiB, then 4 MiB.
  // The loop stops at 3148 KiB, below that last step, so the 16 MiB length never caps a growth
  // here.
  EXPECT_EQ(growths, (std::vector<std::size_t>{(64u << 10) + 1, (128u << 10) + 1, (256u << 10) + 1, (512u << 10) + 1,
                                               (1u << 20) + 1, (2u << 20) + 1, (4u << 20) + 1}));
  parser.drop_collected();
  EXPECT_LE(parser.heap_bytes(), kHeaderBytes + kSmall + 1) << "the dropped body's buffer went";
  // The sender still sends what it announced, 16384 - 3148 = 13236 KiB. The parser must count
  // these bytes off exactly, or it would look for the next header in the wrong place.
  const std::string rest(kAnnounced - came, 'r');
  const std::string after = encode_frame(SomeHeader(), "after");
  for (std::size_t at = 0; at < rest.size(); at += piece.size())
    parser.push(rest.data() + at, std::min(piece.size(), rest.size() - at));
  parser.push(after.data(), after.size());
  frame received;
  ASSERT_EQ(parser.next(received), parse_status::frame);
  EXPECT_EQ(received.body, "after") << "the rest of the dropped body was dropped as it came";

  // A kept buffer that holds the body whole.
  std::string spare;
  spare.reserve(1 << 20);
  // The address is noted before the move, which hands over the heap buffer itself; finding it
  // again in the received body shows that the bytes arrived there without another allocation or
  // copy.
  const char* const given = spare.data();
  parser.recycle(std::move(spare));
  const std::size_t kept = parser.kept_body_bytes();
  const std::string body(500 * 1024, 'k');
  const std::string whole = encode_frame(SomeHeader(), body);
  parser.push(whole.data(), kHeaderBytes + 10);
  ASSERT_TRUE(parser.take_new_header(taken, length));
  // Here 0 means that no new buffer is needed, since the kept 1 MiB holds the 500 KiB body.
  // Earlier in this test 0 meant that no body byte had come yet.
  EXPECT_EQ(parser.collect_taken_bytes(), 0u);
  parser.collect_taken();
  EXPECT_EQ(parser.kept_body_bytes(), kept) << "the kept buffer holds the body";
  ReceiveIntoTheRoomMade(parser, whole, kHeaderBytes + 10, whole.size());
  ASSERT_EQ(parser.next(received), parse_status::frame);
  EXPECT_EQ(received.body, body);
  EXPECT_EQ(received.body.data(), given);
}

// A large body is collected in a buffer of its own and handed over as it is: the buffer given
// back after one frame is the one the next body arrives in, whether the reader pushes the
// bytes or receives them straight into the room the parser shows, and made room for at once or
// not; bytes after the body are never taken into it.
TEST(RpcWire, ALargeBodyIsHandedOverInTheBufferGivenBackNeverCopied) {
  const std::string first(300 * 1024, 'F'), second(200 * 1024, 'S');
  const std::string bytes =
      encode_frame(SomeHeader(), first) + encode_frame(SomeHeader(), second) + encode_frame(SomeHeader(), "small");
  // The four combinations cover making room at the header or not, and pushing or receiving
  // straight; the bodies and buffer addresses must be the same in each.
  for (const bool room_at_once : {false, true}) {
    for (const bool straight : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "room at once " << room_at_once << ", straight " << straight);
      frame_parser parser;
      EXPECT_TRUE(parser.wants_spare());
      std::string spare;
      spare.reserve(1 << 20);
      const char* const given = spare.data();
      parser.recycle(std::move(spare));
      EXPECT_FALSE(parser.wants_spare());
      std::vector<frame> frames;
      std::vector<const char*> buffers;
      std::size_t at = 0;
      while (at < bytes.size()) {
        frame_header header;
        std::uint32_t length = 0;
        if (room_at_once && parser.take_new_header(header, length)) parser.collect_taken();
        // The room is empty while a header is being read or when no body is collected apart, so
        // even the straight variant falls back to push for those bytes.
        const std::span<char> room = straight ? parser.body_room() : std::span<char>();
        const std::size_t piece = std::min<std::size_t>(7000, bytes.size() - at);
        if (!room.empty()) {
          // The copy is limited by the room, so bytes of the next frame stay in the stream. A
          // pushed piece of 7000 bytes can straddle two frames, and the parser has to divide it
          // itself.
          const std::size_t taken = std::min(room.size(), piece);
          std::memcpy(room.data(), bytes.data() + at, taken);
          parser.body_received(taken);
          at += taken;
        } else {
          parser.push(bytes.data() + at, piece);
          at += piece;
        }
        frame received;
        while (parser.next(received) == parse_status::frame) {
          // The address is read before the body is copied into frames and before its buffer is
          // given back; after the move it would no longer identify the buffer.
          buffers.push_back(received.body.data());
          frames.push_back(received);
          // Only the first buffer is returned, in time for the second body. The second body then
          // leaves with that buffer, and later ones are not checked for reuse.
          if (frames.size() == 1) parser.recycle(std::move(received.body));  // the reader is done with it
        }
      }
      ASSERT_EQ(frames.size(), 3u);
      EXPECT_EQ(frames[0].body, first);
      EXPECT_EQ(frames[1].body, second);
      EXPECT_EQ(frames[2].body, "small");
      EXPECT_EQ(buffers[0], given) << "the first body came in the buffer given";
      EXPECT_EQ(buffers[1], given) << "and the second in the same one, given back";
      EXPECT_FALSE(parser.in_frame());
      parser.release_spare();
      EXPECT_LE(parser.held_bytes(), std::size_t{128 * 1024});
    }
  }
}

const rpc_context_type kType{"T", nullptr};
// The 3 beside in_bytes is the index of the parameter that carries the array's size, the in_long;
// decoding refuses a body in which the two disagree.
const rpc_param kParams[] = {{rpc_param_kind::in_narrow},
                             {rpc_param_kind::in_wide},
                             {rpc_param_kind::in_bytes, 3},
                             {rpc_param_kind::in_long},
                             {rpc_param_kind::in_context, 0, &kType}};
const rpc_procedure kProcedure{kParams, 5, nullptr};

std::string U32(std::uint32_t value) {
  std::string out;
  put_u32(out, value);
  return out;
}

TEST(RpcWire, CallParametersRoundTripAndLiesAreRefused) {
  std::vector<rpc_arg> args(5);
  args[0].bytes = "path";
  // The last character does not fit in 16 bits, while the wire uses two bytes per unit, so it
  // takes more than one unit and must still come back as the same text.
  args[1].text = L"n\u00e4me\U0001F600";
  args[2].bytes = std::string("\0\1\2", 3);
  args[3].number = 3;
  // The ids run parallel to the parameters, and only slot 4, the context parameter, carries one.
  const std::string body = encode_call_body(kProcedure, args, {0, 0, 0, 0, 0x0102030405060708ull});
  std::vector<rpc_arg> decoded;
  std::vector<std::uint64_t> ids;
  ASSERT_TRUE(decode_call_body(kProcedure, body, decoded, ids));
  EXPECT_EQ(decoded[0].bytes, "path");
  EXPECT_EQ(decoded[1].text, args[1].text);
  EXPECT_EQ(decoded[2].bytes, args[2].bytes);
  EXPECT_EQ(decoded[3].number, 3);
  EXPECT_EQ(ids[4], 0x0102030405060708ull);

  // The well-formed pieces the cases are built from. Every count is in bytes and includes the
  // terminator: 5 for "path" with its NUL, 4 for one wide character and its two-byte zero. The
  // tail is the size 3, which matches the array, followed by the eight-byte context id.
  const std::string narrow = U32(5) + std::string("path\0", 5);
  const std::string wide = U32(4) + std::string("n\0\0\0", 4);
  const std::string bytes = U32(3) + std::string("\0\1\2", 3);
  const std::string tail = U32(3) + std::string(8, '\0');
  const struct {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"well formed", narrow + wide + bytes + tail, true},
      {"string count past the end", U32(500) + std::string("path\0", 5) + wide + bytes + tail, false},
      {"string without its NUL", U32(4) + std::string("path") + wide + bytes + tail, false},
      {"string with an inner NUL", U32(5) + std::string("pa\0h\0", 5) + wide + bytes + tail, false},
      {"wide string of odd length", narrow + U32(3) + std::string("n\0\0", 3) + bytes + tail, false},
      {"wide string without its 0", narrow + U32(2) + std::string("n\0", 2) + bytes + tail, false},
      {"array longer than its size", narrow + wide + U32(3) + std::string("\0\1\2", 3) + U32(2) + std::string(8, '\0'),
       false},
      {"negative size", narrow + wide + U32(0) + U32(0xFFFFFFFF) + std::string(8, '\0'), false},
      {"truncated id", narrow + wide + bytes + U32(3) + std::string(7, '\0'), false},
      {"trailing bytes", narrow + wide + bytes + tail + "x", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_call_body(kProcedure, c.body, decoded, ids), c.ok);
  }
}

TEST(RpcWire, ReplyOutsAndTheirSizes) {
  const rpc_param params[] = {
      {rpc_param_kind::out_narrow}, {rpc_param_kind::out_bytes, 2}, {rpc_param_kind::inout_long}};
  const rpc_procedure procedure{params, 3, nullptr};
  std::vector<rpc_arg> outs(3);
  outs[0].null = true;
  outs[1].bytes = "abc";
  outs[2].number = 3;
  const std::string body = encode_reply_body(procedure, -5, outs, {0, 0, 0});
  // The result comes first: -5 as 0xFFFFFFFB. Then a presence byte of 0 for the null string, with
  // nothing after it, a presence byte of 1 for the array with its count 3 and "abc", and last the
  // long, which is the array's size.
  EXPECT_EQ(body, U32(0xFFFFFFFB) + std::string("\0\1", 2) + U32(3) + "abc" + U32(3));
  std::vector<rpc_arg> back(3);
  std::vector<std::uint64_t> ids;
  LONG result = 0;
  ASSERT_TRUE(decode_reply_body(procedure, body, result, back, ids));
  EXPECT_EQ(result, -5);
  EXPECT_TRUE(back[0].null);
  EXPECT_EQ(back[1].bytes, "abc");
  // The array's own count is 3 while the long at index 2, which gives its size, says 4, so the
  // reply contradicts itself and must be refused although every field can be read.
  const std::string lying = U32(0) + std::string("\0\1", 2) + U32(3) + "abc" + U32(4);
  EXPECT_FALSE(decode_reply_body(procedure, lying, result, back, ids)) << "the count says 4";
  EXPECT_EQ(back[1].bytes, "abc") << "a refused reply writes nothing";
}

// Decoding reuses the memory the arguments' strings hold: a caller (or a server's connection)
// that keeps its arguments from one call to the next gets the next values in the same memory.
TEST(RpcWire, DecodedValuesGoIntoTheMemoryTheArgumentsHold) {
  const rpc_param params[] = {{rpc_param_kind::in_bytes, 1}, {rpc_param_kind::in_long}};
  const rpc_procedure procedure{params, 2, nullptr};
  std::vector<rpc_arg> sent(2);
  sent[0].bytes.assign(100 * 1024, 'c');
  sent[1].number = 100 * 1024;
  const std::string call = encode_call_body(procedure, sent, {0, 0});
  std::vector<rpc_arg> args(2);
  // The reserved 1 MiB exceeds the 100 KiB value, so decoding has no need to allocate; an
  // unchanged data pointer then shows that the value was written into the held string and not
  // moved in from a temporary.
  args[0].bytes.reserve(1 << 20);
  const char* const held = args[0].bytes.data();
  std::vector<std::uint64_t> ids;
  ASSERT_TRUE(decode_call_body(procedure, call, args, ids));
  EXPECT_EQ(args[0].bytes, sent[0].bytes);
  EXPECT_EQ(args[0].bytes.data(), held);

  const rpc_param outs[] = {{rpc_param_kind::out_bytes, 1}, {rpc_param_kind::inout_long}};
  const rpc_procedure answering{outs, 2, nullptr};
  // The arguments of the call serve as the outs here because both procedures have the array at
  // index 0 and its size at index 1.
  const std::string reply = encode_reply_body(answering, 0, sent, {0, 0});
  std::vector<rpc_arg> back(2);
  back[0].bytes.reserve(1 << 20);
  const char* const kept = back[0].bytes.data();
  LONG result = -1;
  ASSERT_TRUE(decode_reply_body(answering, reply, result, back, ids));
  EXPECT_EQ(back[0].bytes, sent[0].bytes);
  EXPECT_EQ(back[0].bytes.data(), kept);
  EXPECT_EQ(back[1].number, 100 * 1024);
}

}  // namespace
}  // namespace qel::platform::rpc
