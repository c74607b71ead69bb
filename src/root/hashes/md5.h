// MD5 (RFC 1321), used for the machine's hardware identifier.
#pragma once

#include <cstdint>

namespace qel::root {

struct md5 {
  std::uint32_t state[4];
  std::uint32_t count[2];  // message length in bits, low word first
  std::uint8_t buffer[64];

  static void init(md5& context);
  static void update(md5& context, const void* data, std::uint64_t length);
  // RFC 1321 padding; the 16-byte digest is the state words little-endian.
  static void final(md5& context, std::uint8_t digest[16]);
};

namespace detail {
// The RFC 1321 compression applied to each of `blocks` 64-byte blocks.
void md5_transform(std::uint32_t state[4], const std::uint8_t* data, std::uint64_t blocks);
}  // namespace detail

}  // namespace qel::root
