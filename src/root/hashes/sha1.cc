/*
 * Computes SHA-1 by writing the message one byte per slot into the context's block and
 * transforming it whenever 64 slots are filled. The transform resets the index, so between updates
 * it stays in 0 to 63. sha1_final writes the padding and the length through the same put_byte,
 * which does not touch the bit count. Afterwards the context holds the finished state and needs
 * sha1_init before another message.
 */
#include "root/hashes/sha1.h"

namespace qel::root {
namespace {

constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The caller must run the transform once the index reaches 64, before it puts the next byte.
void put_byte(sha1_context& context, std::uint32_t value) { context.block[context.index++] = value; }

void pad_with_zeros_to(sha1_context& context, std::int32_t end) {
  while (context.index < end) put_byte(context, 0);
}

void put_word_big_endian(sha1_context& context, std::uint32_t word) {
  for (int shift = 24; shift >= 0; shift -= 8) put_byte(context, (word >> shift) & 0xFF);
}

}  // namespace

void sha1_init(sha1_context& context) {
  context.state[0] = 0x67452301;
  context.state[1] = 0xEFCDAB89;
  context.state[2] = 0x98BADCFE;
  context.state[3] = 0x10325476;
  context.state[4] = 0xC3D2E1F0;
  context.length_low = 0;
  context.length_high = 0;
  context.index = 0;
}

void sha1_update(sha1_context& context, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    put_byte(context, bytes[i]);
    // Counting from 0 in steps of 8 meets 0 exactly on a wrap, which the next test relies on.
    context.length_low += 8;
    if (context.length_low == 0) ++context.length_high;  // the low word wrapped
    if (context.index == 64) sha1_transform(context);
  }
}

void sha1_transform(sha1_context& context) {
  std::uint32_t w[80];
  // The mask drops anything above the low byte, as a slot is 32 bits wide.
  for (int t = 0; t < 16; ++t)
    w[t] = (context.block[t * 4] & 0xFF) << 24 | (context.block[t * 4 + 1] & 0xFF) << 16 |
           (context.block[t * 4 + 2] & 0xFF) << 8 | (context.block[t * 4 + 3] & 0xFF);
  for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

  std::uint32_t a = context.state[0], b = context.state[1], c = context.state[2], d = context.state[3],
                e = context.state[4];
  for (int t = 0; t < 80; ++t) {
    std::uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d), k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d, k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d, k = 0xCA62C1D6;
    }
    const std::uint32_t next = rotl(a, 5) + f + e + k + w[t];
    e = d, d = c, c = rotl(b, 30), b = a, a = next;
  }
  context.state[0] += a;
  context.state[1] += b;
  context.state[2] += c;
  context.state[3] += d;
  context.state[4] += e;
  context.index = 0;
}

void sha1_final(std::span<std::uint8_t, 20> digest, sha1_context& context) {
  // Decided before the 0x80 marker goes in: from index 55 the marker brings it to 56 and the
  // length still fits; from 56 it does not, so this block is filled up and transformed first.
  const bool length_needs_next_block = context.index >= 56;
  put_byte(context, 0x80);
  if (length_needs_next_block) {
    pad_with_zeros_to(context, 64);
    sha1_transform(context);
  }
  pad_with_zeros_to(context, 56);
  put_word_big_endian(context, context.length_high);
  put_word_big_endian(context, context.length_low);
  sha1_transform(context);
  // The words go out big-endian: byte 5, for example, is state[1] >> 16.
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<std::uint8_t>(context.state[i / 4] >> (24 - 8 * (i % 4)));
}

std::array<std::uint8_t, 20> sha1_of(const void* data, std::size_t size) {
  sha1_context context;
  sha1_init(context);
  sha1_update(context, data, size);
  std::array<std::uint8_t, 20> digest;
  sha1_final(digest, context);
  return digest;
}

}  // namespace qel::root
