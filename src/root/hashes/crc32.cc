/*
 * Continues a CRC-32 over a buffer with one of four routines chosen from the feature word: slicing
 * by eight or four bytes, or a carry-less multiply body included twice under different target
 * flags. The public function complements the previous value on entry and the register on exit;
 * everything between works on the raw register. The table routines step bytewise to a four-byte
 * boundary, take long strides, then finish with words and bytes. Since the routines share one
 * register convention, a stream may change routine between pieces.
 */
#include "root/hashes/crc32.h"

#include <immintrin.h>

#include <cstring>

#include "root/hashes/cpu_features.h"

namespace qel::root::detail {
namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320;

constexpr std::array<std::uint32_t, 8 * 256> make_slicing_table() {
  std::array<std::uint32_t, 8 * 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied without a branch. For i = 128, seven shifts leave 1 and the eighth gives
    // 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (kPolynomial & (0u - (c & 1)));
    t[i] = c;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t i = 0; i < 256; ++i) {
      const std::uint32_t previous = t[256 * (k - 1) + i];
      // Moves the previous table's entry on by one zero byte, so table k holds the effect of a
      // byte that has k more bytes after it.
      t[256 * k + i] = (previous >> 8) ^ t[previous & 0xFF];
    }
  return t;
}

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);  // little-endian, the order in which the register consumes bytes
  return v;
}

std::uint32_t byte_step(std::uint32_t reg, std::uint8_t byte, const std::uint32_t* t) {
  return t[(reg ^ byte) & 0xFF] ^ (reg >> 8);
}

// Four bytes already XOR-ed with the register, through tables 3 to 0.
std::uint32_t word_step(std::uint32_t one, const std::uint32_t* t) {
  return t[3 * 256 + (one & 0xFF)] ^ t[2 * 256 + ((one >> 8) & 0xFF)] ^ t[256 + ((one >> 16) & 0xFF)] ^ t[one >> 24];
}

std::uint32_t eight_byte_step(std::uint32_t reg, const std::uint8_t* p, const std::uint32_t* t) {
  // The register mixes with the first word only. Its lowest byte has seven bytes after it in the
  // group and therefore uses table 7.
  const std::uint32_t one = load32(p) ^ reg, two = load32(p + 4);
  return t[7 * 256 + (one & 0xFF)] ^ t[6 * 256 + ((one >> 8) & 0xFF)] ^ t[5 * 256 + ((one >> 16) & 0xFF)] ^
         t[4 * 256 + (one >> 24)] ^ word_step(two, t);
}

struct cursor {
  const std::uint8_t* p;
  std::size_t size;
};

// Bytes are consumed until the address is a multiple of four or the input ends, so short input may
// be used up here.
void align_to_four(cursor& c, std::uint32_t& reg, const std::uint32_t* t) {
  while (c.size > 0 && (reinterpret_cast<std::uintptr_t>(c.p) & 3) != 0) {
    reg = byte_step(reg, *c.p++, t);
    --c.size;
  }
}

std::uint32_t four_byte_and_byte_tail(cursor c, std::uint32_t reg, const std::uint32_t* t) {
  for (; c.size >= 4; c.p += 4, c.size -= 4) reg = word_step(load32(c.p) ^ reg, t);
  for (; c.size > 0; --c.size) reg = byte_step(reg, *c.p++, t);
  return reg;
}

}  // namespace

constexpr std::array<std::uint32_t, 8 * 256> crc32_slicing_table = make_slicing_table();

std::uint32_t crc32_slice8(const void* data, std::size_t size, std::uint32_t reg, const std::uint32_t* t) {
  if (size == 0) return reg;
  cursor c{static_cast<const std::uint8_t*>(data), size};
  align_to_four(c, reg, t);
  if (c.size >= 16) {
    const std::size_t groups = c.size / 8;
    // Stops one group early; the two word steps below take the last group with the same result.
    // With 20 aligned bytes, groups is 2: one eight-byte step, one pair of word steps, and 4 bytes
    // for the tail.
    for (std::size_t g = 0; g + 1 < groups; ++g, c.p += 8) reg = eight_byte_step(reg, c.p, t);
    reg = word_step(load32(c.p) ^ reg, t);
    reg = word_step(load32(c.p + 4) ^ reg, t);
    c.p += 8;
    c.size -= groups * 8;
  }
  return four_byte_and_byte_tail(c, reg, t);
}

std::uint32_t crc32_slice4(const void* data, std::size_t size, std::uint32_t reg, const std::uint32_t* t) {
  if (size == 0) return reg;
  cursor c{static_cast<const std::uint8_t*>(data), size};
  align_to_four(c, reg, t);
  if (c.size >= 16) {
    // At least 16 bytes remain, so this is 1 or more. For 20 bytes it is 1, and the tail takes the
    // other 12 as three words.
    const std::size_t rounds = c.size / 8 - 1;
    for (std::size_t r = 0; r < rounds; ++r, c.p += 8) {
      reg = word_step(load32(c.p) ^ reg, t);
      reg = word_step(load32(c.p + 4) ^ reg, t);
    }
    c.size -= rounds * 8;
  }
  return four_byte_and_byte_tail(c, reg, t);
}

// The folding routine is compiled twice: once with SSE encodings, once with VEX encodings.
#if defined(__clang__)  // clang has no "#pragma GCC target" (the fuzzing build uses clang)
#pragma clang attribute push(__attribute__((target("pclmul,sse4.1"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("pclmul,sse4.1")
#endif
// Both names must differ between the two inclusions, or the second would redefine the first.
#define QEL_CRC32_FOLDING crc32_pclmul
#define QEL_CRC32_FOLDING_HELPERS sse_folding
#include "root/hashes/crc32_folding.inc"
#undef QEL_CRC32_FOLDING
#undef QEL_CRC32_FOLDING_HELPERS
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("pclmul,sse4.1,avx"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("pclmul,sse4.1,avx")
#endif
#define QEL_CRC32_FOLDING crc32_pclmul_avx
#define QEL_CRC32_FOLDING_HELPERS avx_folding
#include "root/hashes/crc32_folding.inc"
#undef QEL_CRC32_FOLDING
#undef QEL_CRC32_FOLDING_HELPERS
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

crc32_routine select_crc32_routine(std::uint64_t word) {
  // PCLMUL is tested first and wins over the older-core bit; AVX without PCLMUL has no influence.
  if (word & cpu_bit::pclmul) return (word & cpu_bit::avx) ? crc32_routine::pclmul_avx : crc32_routine::pclmul;
  if (word & cpu_bit::older_core) return crc32_routine::slice4;
  return crc32_routine::slice8;
}

std::uint32_t run_crc32_routine(crc32_routine routine, const void* data, std::size_t size, std::uint32_t reg) {
  switch (routine) {
    case crc32_routine::pclmul_avx:
      return crc32_pclmul_avx(data, size, reg);
    case crc32_routine::pclmul:
      return crc32_pclmul(data, size, reg);
    case crc32_routine::slice4:
      return crc32_slice4(data, size, reg, crc32_slicing_table.data());
    case crc32_routine::slice8:
      break;
  }
  return crc32_slice8(data, size, reg, crc32_slicing_table.data());
}

}  // namespace qel::root::detail

namespace qel::root {

std::uint32_t crc32(std::uint32_t previous, const void* data, std::size_t size) {
  // Relaxed order is enough because the routines agree: the word read decides which one runs, not
  // the value returned.
  const auto routine = detail::select_crc32_routine(cpu_feature_word.load(std::memory_order_relaxed));
  return ~detail::run_crc32_routine(routine, data, size, ~previous);
}

}  // namespace qel::root
