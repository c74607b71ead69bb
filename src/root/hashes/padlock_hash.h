// The VIA PadLock hash engine under the SHA-256 context. The multi-block engine hashes whole
// blocks in place; the older engine only hashes complete messages, so intermediate states are
// taken with a guard page: blocks are staged to end exactly at an uncommitted page and the
// engine is asked for one byte more, hashes every staged block and faults on that byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::root::detail {

struct padlock_hash_ctx {
  std::uint8_t* state;        // 16-byte-aligned copy of the state inside this record
  std::uint8_t* staging;      // null in multi-block mode
  std::uint8_t* region_base;
  std::uint8_t* region_end;   // first byte of the guard page
  std::uint32_t chunk;
  std::uint32_t reserved;
  std::uint32_t block_size;
  std::uint32_t digest_size;
};

inline constexpr std::size_t padlock_record_size = 192;

// A record for one SHA-256 context, or null (missing hooks, pages of 16 blocks or less, a failed
// allocation, reservation or commitment). Multi-block mode when bit 60 of the feature word is set.
padlock_hash_ctx* padlock_hash_create(std::uint32_t block_size, std::uint32_t digest_size);
// Offers `blocks` whole blocks; returns the bytes the engine hashed (0: none). `state` (the first
// digest-size bytes of the software context) holds the state after them on return.
std::uint64_t padlock_hash_blocks(padlock_hash_ctx* context, std::uint8_t* state, const std::uint8_t* data,
                                  std::uint64_t blocks);
// Releases the guard-page region (when there is one) and the record.
void padlock_hash_release(padlock_hash_ctx* context);

// The engine instructions. No processor here has the engine, so tests install a simulated one;
// the defaults are the real instructions.
struct padlock_engine {
  void (*blocks)(std::uint32_t digest_size, void* state, const void* data, std::size_t blocks);
  void (*message)(std::uint32_t digest_size, void* state, const void* data, std::size_t total_bytes);
};
void set_padlock_engine(const padlock_engine* engine);  // null restores the real instructions

}  // namespace qel::root::detail
