// SHA-1 (FIPS 180-4) over a context that its user fills byte by byte: one byte per 32-bit slot
// of the message block, the bit length kept as two 32-bit words. The submission client
// checksums its requests with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::root {

struct sha1_context {
  std::uint32_t state[5];
  std::uint32_t length_low;   // message length in bits, low word
  std::uint32_t length_high;  // and high word
  std::uint32_t block[64];    // one byte value per slot
  std::int32_t index;         // next free slot of block
};

// Processes the 64 slots of the block as one message block and sets the index to 0.
void sha1_transform(sha1_context& context);
// Pads the message, processes the last block(s) and writes the 20-byte digest.
void sha1_final(std::span<std::uint8_t, 20> digest, sha1_context& context);

// The user's side of the context: the initial state with length and index 0, and byte-wise
// input that transforms each full block.
void sha1_init(sha1_context& context);
void sha1_update(sha1_context& context, const void* data, std::size_t size);

// The digest of one message in memory.
std::array<std::uint8_t, 20> sha1_of(const void* data, std::size_t size);

}  // namespace qel::root
