/*
 * Compresses runs of 64-byte blocks into an eight-word SHA-256 state, in five forms that give the
 * same result with different instructions. The generic, SSSE3, AVX and AVX2 forms first build a
 * table of the 64 schedule words with the round constants added, then run the shared scalar rounds
 * over it; the SHA-extension form computes schedule and rounds together, four at a time. The state
 * carries over from block to block, so blocks must be given in message order. Padding and partial
 * blocks are left to the caller, and none of the forms checks that the processor supports it.
 */
#include "root/hashes/sha256_transforms.h"

#include <immintrin.h>

#include <cstring>

namespace qel::root::detail {

// The vector forms read this table with aligned 16-byte loads, which fault on a misaligned
// address, so the alignment must not fall below 16.
alignas(64) const std::uint32_t sha256_round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

const std::uint32_t sha256_initial_state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

namespace {

const std::uint32_t* const K = sha256_round_constants;

// n must lie between 1 and 31: at 0 the left shift would be by 32, which is undefined.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Message words are big-endian whatever the host: bytes 61 62 63 80 (hex) give 0x61626380. Reading
// single bytes also spares the caller any alignment. The widening casts come before the shifts
// because a byte promoted to int could be shifted into the sign bit.
inline std::uint32_t load_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The 64 rounds over a prepared schedule of W[t] + K[t]. Inlined into each variant so that the
// compiler emits that variant's instructions (VEX encoding, RORX) for the rotations.
#define QEL_SHA256_ROUNDS(state, wk)                                                        \
  do {                                                                                      \
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];                   \
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];                   \
    for (int t = 0; t < 64; ++t) {                                                          \
      const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);                      \
      const std::uint32_t ch = (e & f) ^ (~e & g);                                          \
      const std::uint32_t t1 = h + s1 + ch + (wk)[t];                                       \
      const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);                      \
      const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);                                \
      h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + s0 + maj;              \
    }                                                                                       \
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;                             \
    state[4] += e, state[5] += f, state[6] += g, state[7] += h;                             \
  } while (0)

// --- SSE message schedule (SSSE3 and AVX) --------------------------------------------------

#define QEL_SIGMA_VEC(x, r1, r2, s)                                                         \
  _mm_xor_si128(_mm_xor_si128(_mm_or_si128(_mm_srli_epi32(x, r1), _mm_slli_epi32(x, 32 - (r1))), \
                              _mm_or_si128(_mm_srli_epi32(x, r2), _mm_slli_epi32(x, 32 - (r2)))), \
                _mm_srli_epi32(x, s))

// One step of the schedule: the next four words from the previous sixteen (x0 oldest).
// sigma1 of the two newest words only becomes known halfway, so it is applied in two halves.
#define QEL_SCHEDULE_STEP(x0, x1, x2, x3, out)                                              \
  do {                                                                                      \
    const __m128i w15 = _mm_alignr_epi8(x1, x0, 4);                                         \
    const __m128i w7 = _mm_alignr_epi8(x3, x2, 4);                                          \
    __m128i sum = _mm_add_epi32(_mm_add_epi32(x0, QEL_SIGMA_VEC(w15, 7, 18, 3)), w7);       \
    const __m128i w2lo = _mm_shuffle_epi32(x3, 0xFE); /* W[t-2], W[t-1] in lanes 0, 1 */    \
    const __m128i s1lo = _mm_and_si128(QEL_SIGMA_VEC(w2lo, 17, 19, 10),                     \
                                       _mm_set_epi32(0, 0, -1, -1));                        \
    sum = _mm_add_epi32(sum, s1lo);                                                         \
    const __m128i w2hi = _mm_shuffle_epi32(sum, 0x4F); /* new W[t], W[t+1] in lanes 2, 3 */ \
    const __m128i s1hi = _mm_and_si128(QEL_SIGMA_VEC(w2hi, 17, 19, 10),                     \
                                       _mm_set_epi32(-1, -1, 0, 0));                        \
    out = _mm_add_epi32(sum, s1hi);                                                         \
  } while (0)

// The body is a macro so that it is compiled under the target attribute of the function using it.
// The mask reverses the bytes inside each 32-bit word. x holds the latest sixteen schedule words,
// oldest first: the first loop loads them from the block, and each of the twelve later steps drops
// the oldest four and appends four new ones. wk receives the same words with K added, and the
// rounds start only once it is full.
#define QEL_SSE_BLOCKS(state, data, blocks)                                                 \
  do {                                                                                      \
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);   \
    const auto* bytes = static_cast<const std::uint8_t*>(data);                             \
    alignas(16) std::uint32_t wk[64];                                                       \
    for (std::uint64_t n = 0; n < (blocks); ++n, bytes += 64) {                             \
      __m128i x[4];                                                                         \
      for (int i = 0; i < 4; ++i) {                                                         \
        x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * i)), \
                                byte_swap);                                                 \
        _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * i),                             \
                        _mm_add_epi32(x[i], _mm_load_si128(reinterpret_cast<const __m128i*>(K + 4 * i)))); \
      }                                                                                     \
      for (int g = 4; g < 16; ++g) {                                                        \
        __m128i next;                                                                       \
        QEL_SCHEDULE_STEP(x[0], x[1], x[2], x[3], next);                                    \
        x[0] = x[1], x[1] = x[2], x[2] = x[3], x[3] = next;                                 \
        _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * g),                             \
                        _mm_add_epi32(next, _mm_load_si128(reinterpret_cast<const __m128i*>(K + 4 * g)))); \
      }                                                                                     \
      QEL_SHA256_ROUNDS(state, wk);                                                         \
    }                                                                                       \
  } while (0)

}  // namespace

// data may have any alignment, and zero blocks leave the state as it was.
void sha256_blocks_generic(std::uint32_t state[8], const void* data, std::uint64_t blocks) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint32_t wk[64];
  for (std::uint64_t n = 0; n < blocks; ++n, bytes += 64) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(bytes + 4 * t);
    // For t = 16 this reads words 0, 1, 9 and 14. The sums are meant to wrap modulo 2^32, which
    // unsigned arithmetic guarantees.
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    // Adding K here lets the rounds macro take the same kind of table from the scalar and the
    // vector schedules.
    for (int t = 0; t < 64; ++t) wk[t] = w[t] + K[t];
    QEL_SHA256_ROUNDS(state, wk);
  }
}

// SSSE3 is the minimum for the macro's byte shuffle and for the byte-wise alignment of two
// registers; the caller must know that the processor has it.
__attribute__((target("ssse3"))) void sha256_blocks_ssse3(std::uint32_t state[8], const void* data,
                                                          std::uint64_t blocks) {
  QEL_SSE_BLOCKS(state, data, blocks);
}

// The same schedule VEX-encoded; the rounds' rotations compile to SHRD/ROR.
__attribute__((target("avx"))) void sha256_blocks_avx(std::uint32_t state[8], const void* data,
                                                      std::uint64_t blocks) {
  QEL_SSE_BLOCKS(state, data, blocks);
}

namespace {

// AVX2 has no rotate for 32-bit lanes, so each rotation is two shifts joined by OR. The macro
// expands x five times, so it should be given a plain variable.
#define QEL_SIGMA_VEC256(x, r1, r2, s)                                                      \
  _mm256_xor_si256(                                                                         \
      _mm256_xor_si256(_mm256_or_si256(_mm256_srli_epi32(x, r1), _mm256_slli_epi32(x, 32 - (r1))), \
                       _mm256_or_si256(_mm256_srli_epi32(x, r2), _mm256_slli_epi32(x, 32 - (r2)))), \
      _mm256_srli_epi32(x, s))

// Two blocks' schedules side by side: the low 128-bit lane holds block one, the high lane
// block two. The arithmetic per lane is the SSE step above.
__attribute__((target("avx2,bmi,bmi2"))) inline __m256i schedule_step_avx2(__m256i x0, __m256i x1, __m256i x2,
                                                                          __m256i x3) {
  // The alignment instruction works inside each 128-bit lane, so words never cross from one block
  // to the other. With words 0 to 15 in x0 to x3, this gives words 1 to 4 and the next line words
  // 9 to 12, the t-15 and t-7 terms for t = 16 to 19.
  const __m256i w15 = _mm256_alignr_epi8(x1, x0, 4);
  const __m256i w7 = _mm256_alignr_epi8(x3, x2, 4);
  __m256i sum = _mm256_add_epi32(_mm256_add_epi32(x0, QEL_SIGMA_VEC256(w15, 7, 18, 3)), w7);
  // For t = 16 to 19, words 14 and 15 move to the low two positions of each lane. The mask then
  // clears the upper two, whose inputs, words 16 and 17, do not exist yet.
  const __m256i w2lo = _mm256_shuffle_epi32(x3, 0xFE);
  sum = _mm256_add_epi32(sum, _mm256_and_si256(QEL_SIGMA_VEC256(w2lo, 17, 19, 10),
                                               _mm256_set_epi32(0, 0, -1, -1, 0, 0, -1, -1)));
  // Words 16 and 17 are now complete in sum and move to the upper positions, where they finish
  // words 18 and 19. The mask protects the two finished words from a second addition.
  const __m256i w2hi = _mm256_shuffle_epi32(sum, 0x4F);
  return _mm256_add_epi32(sum, _mm256_and_si256(QEL_SIGMA_VEC256(w2hi, 17, 19, 10),
                                                _mm256_set_epi32(-1, -1, 0, 0, -1, -1, 0, 0)));
}

// The rounds stay scalar and handle one block per call, because a block's rounds start from the
// state the block before it leaves. Only the schedules can run side by side.
__attribute__((target("avx2,bmi,bmi2"))) void rounds_avx2(std::uint32_t state[8], const std::uint32_t* wk) {
  QEL_SHA256_ROUNDS(state, wk);
}

// Reads 128 bytes when second_present is set and 64 otherwise. In the second case the upper lane
// is filled with a copy of the first block, and its schedule is computed but not used.
__attribute__((target("avx2,bmi,bmi2"))) void two_blocks_avx2(std::uint32_t state[8], const std::uint8_t* bytes,
                                                             bool second_present) {
  const __m256i byte_swap = _mm256_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL, 0x0c0d0e0f08090a0bLL,
                                              0x0405060700010203LL);
  alignas(32) std::uint32_t wk[2][64];
  __m256i x[4];
  for (int i = 0; i < 4; ++i) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * i));
    const __m128i hi = second_present ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 64 + 16 * i)) : lo;
    x[i] = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), byte_swap);
  }
  for (int g = 0; g < 16; ++g) {
    if (g >= 4) {
      const __m256i next = schedule_step_avx2(x[0], x[1], x[2], x[3]);
      // The window moves by four words, so from g = 4 on the newest group is in x[3]; for g below
      // 4 the loaded groups are still at x[g].
      x[0] = x[1], x[1] = x[2], x[2] = x[3], x[3] = next;
    }
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(K + 4 * g));
    // Both blocks are at the same round, so both lanes get the same four constants.
    const __m256i sum = _mm256_add_epi32(x[g < 4 ? g : 3], _mm256_set_m128i(k, k));
    _mm_store_si128(reinterpret_cast<__m128i*>(wk[0] + 4 * g), _mm256_castsi256_si128(sum));
    _mm_store_si128(reinterpret_cast<__m128i*>(wk[1] + 4 * g), _mm256_extracti128_si256(sum, 1));
  }
  // Block one must be finished first: block two starts from the state it writes.
  rounds_avx2(state, wk[0]);
  if (second_present) rounds_avx2(state, wk[1]);
}

}  // namespace

// Five blocks are handled as two pairs and a single one; zero blocks touch neither the data nor
// the state.
__attribute__((target("avx2,bmi,bmi2"))) void sha256_blocks_avx2(std::uint32_t state[8], const void* data,
                                                                std::uint64_t blocks) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (; blocks >= 2; blocks -= 2, bytes += 128) two_blocks_avx2(state, bytes, true);
  // A lone last block is scheduled in both lanes from the same bytes: nothing past it is read.
  if (blocks == 1) two_blocks_avx2(state, bytes, false);
}

__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_shaext(std::uint32_t state[8], const void* data,
                                                                     std::uint64_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The SHA instructions keep the state as ABEF and CDGH.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);  // CDAB
  // The letters in these notes run from the highest 32-bit position down. state lies in memory as
  // A, B, C, D from the lowest, so reversing would give ABCD read upwards, and the shuffles and
  // merges here bring it to the order the round instruction expects.
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);  // EFGH
  // This needs the EFGH value of state1, so it must come before the blend that overwrites it.
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);    // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);         // CDGH
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::uint64_t n = 0; n < blocks; ++n, bytes += 64) {
    // The state from before the block is added back after its 64 rounds, as the scalar rounds
    // macro also does.
    const __m128i abef_saved = state0;
    const __m128i cdgh_saved = state1;
    __m128i x[4];
    for (int g = 0; g < 16; ++g) {
      __m128i w;
      if (g < 4) {
        w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * g)), byte_swap);
      } else {
        // x is a ring of four groups in which x[g % 4] is the oldest and is replaced by the new
        // one. At g = 4, x[0] and x[1] supply words 0 to 4, the alignment picks words 9 to 12 for
        // the t-7 term, and x[3] supplies words 14 and 15 to the second message instruction, which
        // also resolves the dependence on words 16 and 17.
        const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(x[g % 4], x[(g + 1) % 4]),
                                              _mm_alignr_epi8(x[(g + 3) % 4], x[(g + 2) % 4], 4));
        w = _mm_sha256msg2_epu32(partial, x[(g + 3) % 4]);
      }
      x[g % 4] = w;
      __m128i wk = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(K + 4 * g)));
      // One instruction does two rounds with the low two words of wk and returns the new ABEF,
      // while the old ABEF becomes the new CDGH. The two variables thus swap roles here, and the
      // second call, using the upper two words moved down, swaps them back.
      state1 = _mm_sha256rnds2_epu32(state1, state0, wk);
      wk = _mm_shuffle_epi32(wk, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, wk);
    }
    state0 = _mm_add_epi32(state0, abef_saved);
    state1 = _mm_add_epi32(state1, cdgh_saved);
  }
  // Undoes the reordering so that the state goes back to memory as A to H, the layout the other
  // forms use. tmp keeps FEBA because both merges below need it after state0 is overwritten.
  tmp = _mm_shuffle_epi32(state0, 0x1B);           // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);        // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);     // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);        // HGFE
  // Unaligned stores, because the caller's array of 32-bit words promises only 4-byte alignment.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

}  // namespace qel::root::detail
