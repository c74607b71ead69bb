/*
 * Computes an MD5 digest over a message given in pieces. A context goes through init, then update
 * calls, then final; update keeps a tail of less than 64 bytes in the buffer and sends whole
 * blocks to the transform, straight from the caller's memory where it can. The bit count serves
 * twice: it goes into the padding, and it tells how many buffer bytes are in use, so there is no
 * separate index. final feeds its padding through update, so the context must be initialized again
 * before another message.
 */
#include "root/hashes/md5.h"

#include <cstring>

namespace qel::root {
namespace {

constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void transform_one(std::uint32_t state[4], const std::uint8_t* block) {
  std::uint32_t x[16];
  // Assembled byte by byte, so the words come out little-endian on a host of either byte order and
  // the block needs no alignment.
  for (int i = 0; i < 16; ++i)
    x[i] = std::uint32_t{block[4 * i]} | std::uint32_t{block[4 * i + 1]} << 8 |
           std::uint32_t{block[4 * i + 2]} << 16 | std::uint32_t{block[4 * i + 3]} << 24;
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    std::uint32_t f;
    int g;
    // Each round reads the 16 message words once, in its own order: step 17 takes word (5 * 17 +
    // 1) % 16 = 6, step 49 takes 343 % 16 = 7.
    switch (round) {
      case 0: f = (b & c) | (~b & d), g = i; break;
      case 1: f = (d & b) | (~d & c), g = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d, g = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d), g = (7 * i) % 16; break;
    }
    const std::uint32_t next = b + rotl(a + f + kSine[i] + x[g], kShift[round][i % 4]);
    a = d, d = c, c = b, b = next;
  }
  state[0] += a, state[1] += b, state[2] += c, state[3] += d;
}

}  // namespace

namespace detail {
void md5_transform(std::uint32_t state[4], const std::uint8_t* data, std::uint64_t blocks) {
  for (std::uint64_t n = 0; n < blocks; ++n) transform_one(state, data + 64 * n);
}
}  // namespace detail

void md5::init(md5& context) {
  context.state[0] = 0x67452301;
  context.state[1] = 0xefcdab89;
  context.state[2] = 0x98badcfe;
  context.state[3] = 0x10325476;
  context.count[0] = context.count[1] = 0;
  std::memset(context.buffer, 0, sizeof context.buffer);
}

void md5::update(md5& context, const void* data, std::uint64_t length) {
  const auto* input = static_cast<const std::uint8_t*>(data);
  // Bytes held in the buffer, 0 to 63; this must be read before the count moves on.
  const std::uint32_t index = (context.count[0] >> 3) & 0x3F;
  const std::uint32_t low_bits = static_cast<std::uint32_t>(length << 3);
  context.count[0] += low_bits;
  // A sum smaller than its addend has wrapped: 0xFFFFFFF8 + 16 leaves 8, so one is carried.
  if (context.count[0] < low_bits) ++context.count[1];
  context.count[1] += static_cast<std::uint32_t>(length >> 29);
  const std::uint32_t room = 64 - index;
  if (length < room) {
    std::memcpy(context.buffer + index, input, length);
    return;
  }
  std::uint64_t used = 0;
  // With 60 bytes held and 100 given, 4 complete the buffer, one block goes directly from the
  // input and 32 bytes stay.
  if (index > 0) {
    std::memcpy(context.buffer + index, input, room);
    detail::md5_transform(context.state, context.buffer, 1);
    used = room;
  }
  const std::uint64_t whole = (length - used) / 64;
  detail::md5_transform(context.state, input + used, whole);
  used += whole * 64;
  std::memcpy(context.buffer, input + used, length - used);
}

void md5::final(md5& context, std::uint8_t digest[16]) {
  std::uint8_t bits[8];
  // The length is saved before padding, because update counts the padding bytes too.
  for (int i = 0; i < 4; ++i) {
    bits[i] = static_cast<std::uint8_t>(context.count[0] >> (8 * i));
    bits[4 + i] = static_cast<std::uint8_t>(context.count[1] >> (8 * i));
  }
  const std::uint32_t index = (context.count[0] >> 3) & 0x3F;
  // Pads to 56 modulo 64 with 1 to 64 bytes: index 55 gives 1, index 56 gives 64. The 8 length
  // bytes then fill the block exactly, so update transforms it.
  const std::uint32_t padding = index < 56 ? 56 - index : 120 - index;
  static const std::uint8_t pad[64] = {0x80};
  update(context, pad, padding);
  update(context, bits, 8);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(context.state[i] >> (8 * j));
}

}  // namespace qel::root
