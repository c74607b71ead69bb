// The SHA-256 compression function in five instruction-set variants. All compute the same
// function; the SHA-256 context picks one per message from the processor feature word. Each
// reads exactly blocks * 64 bytes (words big-endian) and updates the 8 state words in place.
#pragma once

#include <cstdint>

namespace qel::root::detail {

using sha256_transform_fn = void(std::uint32_t state[8], const void* data, std::uint64_t blocks);

void sha256_blocks_generic(std::uint32_t state[8], const void* data, std::uint64_t blocks);
void sha256_blocks_ssse3(std::uint32_t state[8], const void* data, std::uint64_t blocks);
void sha256_blocks_avx(std::uint32_t state[8], const void* data, std::uint64_t blocks);
// Prepares the message schedules of two blocks in one 256-bit register; rotations use RORX.
void sha256_blocks_avx2(std::uint32_t state[8], const void* data, std::uint64_t blocks);
void sha256_blocks_shaext(std::uint32_t state[8], const void* data, std::uint64_t blocks);

// FIPS 180-4 round constants and initial hash value.
extern const std::uint32_t sha256_round_constants[64];
extern const std::uint32_t sha256_initial_state[8];

}  // namespace qel::root::detail
