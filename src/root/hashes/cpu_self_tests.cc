// The processor probe: CPUID, XGETBV and the self-test of each extension, every one executed
// under the platform layer's fault guard. Each self-test runs a short fixed sequence of its
// extension's instructions on the two operand blocks below and folds what comes out (registers,
// compare masks) into a 64-bit digest, which must equal the known answer.
#include <cpuid.h>
#include <immintrin.h>
#include <x86intrin.h>

#include <cstring>

#include "platform/excpt.h"
#include "root/hashes/cpu_features.h"
#include "root/hashes/padlock.h"
#include "root/hashes/sha256_transforms.h"

namespace qel::root::detail {
namespace {

// Aligned to 64 because the widest tests load a whole block with aligned instructions, which fault
// on a misaligned address. The bytes are part of the known answers: changing one invalidates the
// literal digests that depend on it, while the XOP answer is recomputed from the blocks at compile
// time.
alignas(64) constexpr std::uint8_t kBlockA[64] = {
    0x3A, 0x91, 0x5C, 0x07, 0xE4, 0x2B, 0xD8, 0x66, 0x10, 0xAF, 0x73, 0xC2, 0x4E, 0x85, 0x39, 0xFB,
    0x02, 0x6D, 0xB7, 0x58, 0x9E, 0x21, 0xCC, 0x4A, 0xF0, 0x13, 0x8B, 0x67, 0x35, 0xDA, 0x94, 0x0E,
    0x7C, 0xE1, 0x28, 0xB3, 0x56, 0x0A, 0xFD, 0x42, 0x99, 0x6F, 0x1D, 0xC8, 0x83, 0x34, 0xAE, 0x5B,
    0xD1, 0x48, 0x0F, 0x9C, 0x26, 0x7B, 0xE9, 0x31, 0x64, 0xBA, 0x05, 0x8F, 0x4D, 0xF6, 0x12, 0xA7};
// Equals kBlockA at some positions and differs at others, so a byte compare gives a mixed mask. In
// the first eight bytes, positions 0, 2, 5 and 7 match, giving mask 0xA5.
alignas(64) constexpr std::uint8_t kBlockB[64] = {
    0x3A, 0x17, 0x5C, 0xE2, 0x48, 0x2B, 0x0D, 0x66, 0x9B, 0xAF, 0x31, 0xC2, 0x7E, 0x05, 0x39, 0x44,
    0xC6, 0x6D, 0x29, 0x58, 0x83, 0x1E, 0xCC, 0xF7, 0x0B, 0x52, 0x8B, 0xA4, 0x35, 0x6E, 0x94, 0xD9,
    0x11, 0xE1, 0x8A, 0x3F, 0x56, 0xC3, 0x70, 0x42, 0x2D, 0x6F, 0xB6, 0x08, 0x83, 0x9A, 0x47, 0x5B,
    0xE5, 0x03, 0x0F, 0x7D, 0xB2, 0x7B, 0x1C, 0x31, 0xAB, 0x60, 0x05, 0xD4, 0x39, 0xF6, 0x87, 0x2E};

// Hides the operands from the optimiser, so that the instructions are executed, not folded.
template <typename T>
const T* opaque(const void* p) {
  // The empty asm claims to read and change the pointer, so the compiler can no longer tie it to a
  // constant block and must emit the load and whatever follows from it.
  asm volatile("" : "+r"(p));
  return static_cast<const T*>(p);
}

// FNV-1a over what a test produced.
std::uint64_t digest(const void* data, std::size_t size, std::uint64_t h = 0xCBF29CE484222325ull) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // XOR comes before the multiply, and the product wraps modulo 2^64. Passing an earlier result as
  // h continues that digest.
  for (std::size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
  return h;
}
// Folds the arguments from left to right into one running digest, so their order matters. It
// hashes each object's memory, so the width counts too: an int and a long long of equal value give
// different digests.
template <typename... T>
std::uint64_t digest_of(const T&... values) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  ((h = digest(&values, sizeof(values), h)), ...);
  return h;
}

__attribute__((target("mmx,sse"))) std::uint64_t test_mmx() {
  const __m64 a = *opaque<__m64>(kBlockA), b = *opaque<__m64>(kBlockB);
  const __m64 x = _mm_slli_si64(_mm_xor_si64(a, b), 4);
  // One bit per byte that is equal in both operands, 0xA5 here.
  const int mask = _mm_movemask_pi8(_mm_cmpeq_pi8(a, b));
  const long long value = _mm_cvtm64_si64(x);
  // MMX registers share the x87 register file. This has to follow the last MMX instruction and
  // come before the return, or later floating-point code would find the x87 tags occupied.
  _mm_empty();
  return digest_of(value, mask);
}

__attribute__((target("sse2"))) std::uint64_t test_sse2() {
  const __m128i a = _mm_load_si128(opaque<__m128i>(kBlockA)), b = _mm_load_si128(opaque<__m128i>(kBlockB));
  const __m128i x = _mm_slli_si128(_mm_xor_si128(a, b), 3);
  const int m1 = _mm_movemask_epi8(_mm_cmpeq_epi8(a, b));
  // The shift moves the XOR up by three bytes, so zeros appear at bytes 0 to 2 and three places
  // above each match that stays in range. With m1 = 0x4AA5, m2 is 0x552F.
  const int m2 = _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128()));
  return digest_of(x, m1, m2);
}

__attribute__((target("ssse3"))) std::uint64_t test_ssse3() {
  const __m128i a = _mm_load_si128(opaque<__m128i>(kBlockA)), b = _mm_load_si128(opaque<__m128i>(kBlockB + 16));
  // Joins bytes 5 to 15 of b with bytes 0 to 4 of a, in that order from the bottom.
  const __m128i aligned = _mm_alignr_epi8(a, b, 5);
  const __m128i shifted = _mm_slli_epi32(aligned, 7);
  // A control byte with its top bit set yields zero; otherwise its low four bits pick a source
  // byte. Control 0x6D in position 1 picks byte 13, and 0xB7 in position 2 gives zero.
  const __m128i shuffled = _mm_shuffle_epi8(shifted, _mm_load_si128(opaque<__m128i>(kBlockA + 16)));
  return digest_of(shuffled);
}

__attribute__((target("sse4.1"))) std::uint64_t test_sse41() {
  const __m128i a = _mm_load_si128(opaque<__m128i>(kBlockA + 32)), b = _mm_load_si128(opaque<__m128i>(kBlockB + 32));
  const __m128i product = _mm_mul_epi32(a, b);
  // The low lane compares a with itself and becomes all ones. The high lane compares a's upper
  // half with b's lower half, which differ, and becomes zero.
  const __m128i equal = _mm_cmpeq_epi64(a, _mm_unpacklo_epi64(a, b));
  // testz asks whether product AND equal is zero, testc whether product has no bits outside equal.
  // Both halves of the product are non-zero, so both results are 0.
  const int zero = _mm_testz_si128(product, equal), carry = _mm_testc_si128(equal, product);
  const int lane = _mm_extract_epi32(product, 3);
  return digest_of(product, equal, zero, carry, lane);
}

__attribute__((target("sse4.2"))) std::uint64_t test_sse42() {
  std::uint64_t crc = ~0ull;
  crc = _mm_crc32_u64(crc, *opaque<std::uint64_t>(kBlockA));
  // The 64-bit form of the instruction leaves a 32-bit CRC with the upper half clear, so the
  // narrowing loses nothing.
  std::uint32_t crc32 = static_cast<std::uint32_t>(crc);
  const std::uint32_t* word = opaque<std::uint32_t>(kBlockB + 8);
  asm("crc32l %1, %0" : "+r"(crc32) : "m"(*word));  // the memory-operand form
  return digest_of(crc, crc32);
}

__attribute__((target("popcnt"))) std::uint64_t test_popcnt() {
  // The two operand widths are counted separately: the four bytes E4 2B D8 66 hold 16 set bits,
  // and the eight bytes read next hold 30.
  const int narrow = _mm_popcnt_u32(*opaque<std::uint32_t>(kBlockA + 4));
  const long long wide = _mm_popcnt_u64(*opaque<std::uint64_t>(kBlockB + 24));
  return digest_of(narrow, wide);
}

__attribute__((target("pclmul,sse4.1"))) std::uint64_t test_pclmul() {
  const __m128i a = _mm_load_si128(opaque<__m128i>(kBlockA + 48)), b = _mm_load_si128(opaque<__m128i>(kBlockB + 48));
  const __m128i shifted = _mm_slli_si128(a, 4);
  // The immediate chooses the halves to multiply: 0x00 takes both low halves, 0x11 both high
  // halves. The products are carry-less.
  const __m128i low = _mm_clmulepi64_si128(shifted, b, 0x00), high = _mm_clmulepi64_si128(shifted, b, 0x11);
  const __m128i equal = _mm_cmpeq_epi64(low, high);
  return digest_of(low, high, equal);
}

// Covers the six AES instructions by feeding results into later steps. The round keys do not form
// a cipher schedule and its reverse, so y is not expected to return to data; only the fixed bit
// patterns count.
__attribute__((target("aes,sse2"))) std::uint64_t test_aesni() {
  const __m128i key = _mm_load_si128(opaque<__m128i>(kBlockA)), data = _mm_load_si128(opaque<__m128i>(kBlockB));
  const __m128i inverse = _mm_aesimc_si128(key);
  const __m128i k1 = _mm_aeskeygenassist_si128(key, 0x01), k2 = _mm_aeskeygenassist_si128(k1, 0x1B);
  __m128i x = _mm_aesenc_si128(data, k1);
  x = _mm_aesenclast_si128(x, k2);
  __m128i y = _mm_aesdec_si128(x, inverse);
  y = _mm_aesdeclast_si128(y, k2);
  return digest_of(inverse, x, y);
}

// The intrinsics are those of the SSE family, but the avx target gives them VEX encodings, and
// those encodings are what this test executes.
__attribute__((target("avx"))) std::uint64_t test_avx() {
  const __m128i a = _mm_load_si128(opaque<__m128i>(kBlockA + 16)), b = _mm_load_si128(opaque<__m128i>(kBlockB + 32));
  const __m128i x = _mm_alignr_epi8(_mm_add_epi32(_mm_xor_si128(a, b), a), b, 9);
  return digest_of(x);
}

// Counts are kept small and positive and both VPPERM sources are the same register, so that
// the scalar model below computes the known answer without any corner of the encoding.
__attribute__((target("xop"))) std::uint64_t test_xop() {
  const __m128i a = _mm_load_si128(opaque<__m128i>(kBlockA)), b = _mm_load_si128(opaque<__m128i>(kBlockB));
  const __m128i counts = _mm_load_si128(opaque<__m128i>(kBlockA + 16));
  const __m128i rotated_bytes = _mm_rot_epi8(a, _mm_and_si128(counts, _mm_set1_epi8(7)));
  // Each 32-bit count keeps only its low four bits, so the rotation is by 0 to 15 and the upper
  // bytes of the count lane are cleared.
  const __m128i rotated_dwords = _mm_rot_epi32(b, _mm_and_si128(counts, _mm_set1_epi32(0xF)));
  // The low five bits index the 32 bytes of both sources. Clearing the top three bits selects a
  // plain copy, with no inversion, bit reversal or fill.
  const __m128i selector = _mm_and_si128(_mm_load_si128(opaque<__m128i>(kBlockB + 16)), _mm_set1_epi8(0x1F));
  const __m128i permuted = _mm_perm_epi8(rotated_bytes, rotated_bytes, selector);
  const __m128i equal = _mm_comeq_epi8(permuted, rotated_bytes);
  return digest_of(rotated_bytes, rotated_dwords, permuted, equal);
}

// The same step as in digest, usable in a constant expression, where digest's cast from void*
// would not be accepted.
constexpr std::uint64_t fnv_step(std::uint64_t h, std::uint8_t byte) { return (h ^ byte) * 0x100000001B3ull; }

// What a correct XOP unit computes in test_xop, byte by byte.
constexpr std::uint64_t xop_known_answer() {
  std::uint8_t bytes[16]{}, dwords[16]{}, permuted[16]{};
  for (int i = 0; i < 16; ++i) {
    const unsigned count = kBlockA[16 + i] & 7;
    // Masking the right-shift count keeps a rotation by 0 correct: it becomes v | v. For i = 1,
    // 0x91 with count 5 gives 0x20 | 0x12 = 0x32 after the cast to a byte.
    bytes[i] = static_cast<std::uint8_t>((kBlockA[i] << count) | (kBlockA[i] >> ((8 - count) & 7)));
  }
  for (int d = 0; d < 4; ++d) {
    std::uint32_t value = 0;
    // Assembles the lane as a little-endian word, as the register sees it. The first lane is
    // 0xE25C173A, and its count of 2 rotates it to 0x89705CEB.
    for (int k = 3; k >= 0; --k) value = (value << 8) | kBlockB[4 * d + k];
    const unsigned count = kBlockA[16 + 4 * d] & 0xF;
    // A zero count is handled apart because shifting a 32-bit value by 32 is undefined, and a
    // constant expression would be rejected for it.
    value = count == 0 ? value : (value << count) | (value >> (32 - count));
    for (int k = 0; k < 4; ++k) dwords[4 * d + k] = static_cast<std::uint8_t>(value >> (8 * k));
  }
  // Four bits suffice here although the selector has five: both sources hold the same bytes.
  // Selector 0x58 masks to 24, byte 8 of the second source, which equals bytes[8].
  for (int i = 0; i < 16; ++i) permuted[i] = bytes[kBlockB[16 + i] & 0xF];
  std::uint64_t h = 0xCBF29CE484222325ull;
  // The order rotated bytes, rotated dwords, permuted bytes, compare mask must stay that of the
  // digest_of arguments in test_xop.
  for (auto byte : bytes) h = fnv_step(h, byte);
  for (auto byte : dwords) h = fnv_step(h, byte);
  for (auto byte : permuted) h = fnv_step(h, byte);
  for (int i = 0; i < 16; ++i) h = fnv_step(h, permuted[i] == bytes[i] ? 0xFF : 0);
  return h;
}

__attribute__((target("bmi"))) std::uint64_t test_bmi1() {
  const std::uint64_t a = *opaque<std::uint64_t>(kBlockA + 8), b = *opaque<std::uint64_t>(kBlockB + 8);
  const std::uint64_t andn = _andn_u64(a, b);
  // Extracts 21 bits starting at bit 13, that is (b >> 13) & 0x1FFFFF.
  const std::uint64_t field = _bextr_u64(b, 13, 21);
  return digest_of(andn, field);
}

__attribute__((target("bmi2"))) std::uint64_t test_bmi2() {
  const std::uint64_t a = *opaque<std::uint64_t>(kBlockA + 16), b = *opaque<std::uint64_t>(kBlockB + 16);
  std::uint64_t rotated, shifted;
  // Written as asm so that exactly these BMI2 encodings run, and not an ordinary rotate or shift
  // the compiler might prefer.
  asm("rorxq $19, %1, %0" : "=r"(rotated) : "r"(a));
  // An arithmetic shift: the top byte of b is 0xF7, so the eleven vacated positions fill with
  // ones, and a logical shift would give another digest.
  asm("sarxq %2, %1, %0" : "=r"(shifted) : "r"(b), "r"(std::uint64_t{11}));
  unsigned long long high = 0;
  const unsigned long long low = _mulx_u64(a, b, &high);
  // Collects the bits of a found where b has ones and packs them at the bottom of the result.
  const std::uint64_t extracted = _pext_u64(a, b);
  return digest_of(rotated, shifted, low, high, extracted);
}

__attribute__((target("adx"))) std::uint64_t test_adx() {
  // ADOX reads and writes only OF and ADCX only CF, so two carry chains can interleave. The asm
  // adds z to x, z to y, x to y and y to x. The carry out of the first addition enters the third,
  // and that of the second enters the fourth.
  std::uint64_t x = *opaque<std::uint64_t>(kBlockA + 40), y = *opaque<std::uint64_t>(kBlockB + 40);
  std::uint64_t z = *opaque<std::uint64_t>(kBlockA + 48);
  // Clear both flags, then two additions that each carry through one flag only.
  asm("xorl %%eax, %%eax\n\t"
      "adoxq %2, %0\n\t"
      "adcxq %2, %1\n\t"
      "adoxq %0, %1\n\t"
      "adcxq %1, %0"
      : "+r"(x), "+r"(y)
      : "r"(z)
      : "rax", "cc");
  return digest_of(x, y);
}

// Passes whenever the instruction does not fault. The step may deliver no random value, and a
// digest of random bits could not be compared anyway, so the result is a constant 0, matching the
// table.
__attribute__((target("rdrnd"))) std::uint64_t test_rdrand() {
  unsigned long long value;
  (void)_rdrand64_step(&value);  // executed once; the value is not used
  return 0;
}

// As with RDRAND, only a fault counts against the unit; an empty entropy source does not.
__attribute__((target("rdseed"))) std::uint64_t test_rdseed() {
  unsigned long long value;
  (void)_rdseed64_step(&value);
  return 0;
}

__attribute__((target("avx2"))) std::uint64_t test_avx2() {
  const __m256i a = _mm256_load_si256(opaque<__m256i>(kBlockA)), b = _mm256_load_si256(opaque<__m256i>(kBlockB + 32));
  // Selector 0x21 puts the upper half of a in the low lane and the lower half of b in the high
  // lane.
  const __m256i crossed = _mm256_permute2x128_si256(a, b, 0x21);
  const __m256i shuffled = _mm256_shuffle_epi8(crossed, b);
  // Shuffle and align work inside each 128-bit lane, so bytes do not cross the middle of the
  // register here; only the permute above crosses it.
  const __m256i x = _mm256_alignr_epi8(_mm256_xor_si256(shuffled, a), b, 11);
  std::uint8_t out[32];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), x);
  // Clears the upper register halves to spare later SSE code a transition penalty. It follows the
  // store because x would lose its upper half.
  _mm256_zeroupper();
  return digest(out, sizeof(out));
}

__attribute__((target("sha,sse4.1"))) std::uint64_t test_sha() {
  const __m128i a = _mm_load_si128(opaque<__m128i>(kBlockA)), b = _mm_load_si128(opaque<__m128i>(kBlockB));
  const __m128i c = _mm_load_si128(opaque<__m128i>(kBlockA + 32)), d = _mm_load_si128(opaque<__m128i>(kBlockB + 32));
  __m128i s1 = _mm_sha1msg2_epu32(_mm_sha1msg1_epu32(a, b), c);
  // Function number 2 selects the majority function with the constant of SHA-1 rounds 40 to 59.
  s1 = _mm_sha1rnds4_epu32(s1, _mm_sha1nexte_epu32(d, b), 2);
  __m128i s2 = _mm_sha256msg2_epu32(_mm_sha256msg1_epu32(c, d), a);
  // Two rounds, taking their message-plus-constant words from the low 64 bits of c.
  s2 = _mm_sha256rnds2_epu32(s2, b, c);
  return digest_of(s1, s2);
}

// Takes the vector by reference, so no wide register is passed by value to code compiled without
// the matching target, where the calling convention would differ.
template <typename V>
std::uint64_t digest_vector(const V& v) {
  std::uint8_t out[sizeof(V)];
  std::memcpy(out, &v, sizeof(V));
  return digest(out, sizeof(out));
}

__attribute__((target("avx512f"))) std::uint64_t test_avx512f() {
  const __m512i a = _mm512_load_si512(opaque<__m512i>(kBlockA)), b = _mm512_load_si512(opaque<__m512i>(kBlockB));
  // 0xB5E3 >> 3 is 0x16BC, so lanes 2, 3, 4, 5, 7, 9, 10 and 12 take part.
  const __mmask16 mask = _kshiftri_mask16(_cvtu32_mask16(0xB5E3u), 3);
  const __m512i sum = _mm512_maskz_add_epi32(mask, a, b);
  // Lanes 0 to 4 come from a's lanes 3 to 7 and lanes 5 and 6 from the start of sum. Bit 7 of 0x7F
  // is clear, so lane 7 keeps b.
  const __m512i aligned = _mm512_mask_alignr_epi64(b, 0x7F, sum, a, 3);
  const __m512i rotated = _mm512_mask_rol_epi32(aligned, mask, b, 7);
  const __m512i logic = _mm512_ternarylogic_epi32(rotated, a, b, 0x96);
  // Truth table 0x96 is a three-way XOR, recomputed here with two plain XORs. All 16 lanes agree
  // on a correct unit, so the mask folded in below is 0xFFFF.
  const __mmask16 equal = _mm512_cmpeq_epi32_mask(logic, _mm512_xor_si512(_mm512_xor_si512(rotated, a), b));
  const std::uint64_t h = digest_vector(logic) ^ _cvtmask16_u32(equal);
  _mm256_zeroupper();
  return h;
}

__attribute__((target("avx512f,avx512bw"))) std::uint64_t test_avx512bw() {
  const __m512i a = _mm512_load_si512(opaque<__m512i>(kBlockA)), b = _mm512_load_si512(opaque<__m512i>(kBlockB));
  // The first operand becomes the upper half: 0x9D3C71E52F08B6A3.
  const __mmask64 mask = _mm512_kunpackd(_cvtu32_mask32(0x9D3C71E5u), _cvtu32_mask32(0x2F08B6A3u));
  const __m512i aligned = _mm512_mask_alignr_epi8(a, mask, a, b, 6);
  const __m512i shifted = _mm512_bslli_epi128(aligned, 2);
  const __m512i permuted = _mm512_permutex2var_epi16(shifted, b, a);
  const __m512i bytes =
      _mm512_add_epi8(permuted, _mm512_set1_epi8(static_cast<char>(*opaque<std::uint8_t>(kBlockA + 5))));
  // Only the low 32 mask bits remain, one for each 16-bit lane. No word of b is zero, so the
  // compare below is true exactly in the unselected lanes: 0xD0F7495C.
  const __m512i words = _mm512_mask_add_epi16(bytes, static_cast<__mmask32>(mask), bytes, b);
  const __mmask32 equal = _mm512_cmpeq_epi16_mask(words, bytes);
  const std::uint64_t h = digest_vector(words) ^ _cvtmask32_u32(equal);
  _mm256_zeroupper();
  return h;
}

__attribute__((target("avx512f,avx512dq"))) std::uint64_t test_avx512dq() {
  const __m512i a = _mm512_load_si512(opaque<__m512i>(kBlockA)), b = _mm512_load_si512(opaque<__m512i>(kBlockB));
  // Index 0 replaces the lower 256 bits; the upper half stays a's.
  const __m512i inserted = _mm512_inserti32x8(a, _mm256_load_si256(opaque<__m256i>(kBlockB + 32)), 0);
  const __m512i product = _mm512_mullo_epi64(inserted, b);
  // XNOR of 0x5A and 0x3C is the complement of 0x66, which is 0x99.
  const __mmask8 ones = _kxnor_mask8(_cvtu32_mask8(0x5A), _cvtu32_mask8(0x3C));
  const std::uint64_t h = digest_vector(product) ^ _cvtmask8_u32(ones);
  _mm256_zeroupper();
  return h;
}

__attribute__((target("avx512f,avx512vl"))) std::uint64_t test_avx512vl() {
  const __m128i a = _mm_load_si128(opaque<__m128i>(kBlockA)), b = _mm_load_si128(opaque<__m128i>(kBlockB));
  // Truncation leaves 0xBC, and a 128-bit vector of four lanes uses only the low four bits, 0xC:
  // lanes 2 and 3.
  const __mmask8 mask = static_cast<__mmask8>(_kshiftri_mask16(_cvtu32_mask16(0xB5E3u), 3));
  const __m128i sum = _mm_maskz_add_epi32(mask, a, b);
  const __m128i aligned = _mm_alignr_epi64(sum, a, 1);
  const __m128i rotated = _mm_mask_rol_epi32(aligned, mask, b, 7);
  const __m128i logic = _mm_ternarylogic_epi32(rotated, a, b, 0x96);
  const __mmask8 equal = _mm_cmpeq_epi32_mask(logic, _mm_xor_si128(_mm_xor_si128(rotated, a), b));
  return digest_vector(logic) ^ equal;
}

__attribute__((target("avx512f,avx512cd"))) std::uint64_t test_avx512cd() {
  const __m512i a = _mm512_and_si512(_mm512_load_si512(opaque<__m512i>(kBlockA)), _mm512_set1_epi32(0x0F0F0003));
  // Each lane receives a bit for every lower lane that holds the same value.
  const __m512i conflicts = _mm512_conflict_epi32(a);
  // Counts leading zeros per 32-bit lane: lane 0 is 0xE25C173A and gives 0, lane 1 is 0x660D2B48
  // and gives 1.
  const __m512i zeros = _mm512_lzcnt_epi32(_mm512_load_si512(opaque<__m512i>(kBlockB)));
  const std::uint64_t h = digest_vector(conflicts) ^ digest_vector(zeros);
  _mm256_zeroupper();
  return h;
}

__attribute__((target("avx512f,avx512vbmi"))) std::uint64_t test_avx512vbmi() {
  const __m512i a = _mm512_load_si512(opaque<__m512i>(kBlockA)), b = _mm512_load_si512(opaque<__m512i>(kBlockB));
  // The mask clears bit 63 only, so byte 63 stays a's and the others are looked up in a. Byte 0
  // has index 0x3A, which is 58, and becomes 0x05.
  const __m512i permuted = _mm512_mask_permutexvar_epi8(a, ~__mmask64{0} >> 1, b, a);
  // The bytes just made serve as indices: six bits for the position, bit 6 to choose b instead of
  // a. Index 0x05 puts a[5] = 0x2B in byte 0.
  const __m512i merged = _mm512_permutex2var_epi8(a, permuted, b);
  const std::uint64_t h = digest_vector(merged);
  _mm256_zeroupper();
  return h;
}

// --- PadLock hash engine: message bytes 0 to 127 through SHA-1 and then SHA-256, both starting
// from the digest buffer (which holds the same bytes at first, read as native 32-bit words).

constexpr std::uint32_t rotl(std::uint32_t v, unsigned n) { return (v << n) | (v >> (32 - n)); }
// SHA-1 reads message words in big-endian order, independent of the host.
constexpr std::uint32_t load_be(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Processes one 64-byte block and updates h[0] to h[4] in place. Later words are untouched, which
// the caller relies on when SHA-256 starts from the same array.
constexpr void sha1_compress(std::uint32_t* h, const std::uint8_t* block) {
  std::uint32_t w[80]{};
  for (int i = 0; i < 16; ++i) w[i] = load_be(block + 4 * i);
  for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    const std::uint32_t f = i < 20   ? (b & c) | (~b & d)
                            : i < 40 ? b ^ c ^ d
                            : i < 60 ? (b & c) | (b & d) | (c & d)
                                     : b ^ c ^ d;
    const std::uint32_t k = i < 20 ? 0x5A827999 : i < 40 ? 0x6ED9EBA1 : i < 60 ? 0x8F1BBCDC : 0xCA62C1D6;
    const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
    // The comma chain runs from left to right, so each variable is read before it is overwritten;
    // e must be assigned first and a last.
    e = d, d = c, c = rotl(b, 30), b = a, a = t;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

// What a correct hash engine leaves in words 0, 3 and 7 of the digest buffer, folded like the
// other self-tests' results.
std::uint64_t padlock_hash_known_answer(bool multiblock) {
  std::uint8_t message[192]{};
  for (int i = 0; i < 128; ++i) message[i] = static_cast<std::uint8_t>(i);
  std::size_t blocks = 1;
  if (!multiblock) {  // final padding of 128 bytes: 0x80, zeros, the bit count 1,024
    message[128] = 0x80;
    // The length is a big-endian 64-bit field in bytes 184 to 191. 1,024 is 0x0400, so byte 190
    // holds 0x04 and byte 191 stays zero.
    message[190] = 0x04;
    blocks = 3;
  }
  std::uint32_t words[32]{};
  for (int i = 0; i < 32; ++i)
    words[i] = static_cast<std::uint32_t>(4 * i) | static_cast<std::uint32_t>(4 * i + 1) << 8 |
               static_cast<std::uint32_t>(4 * i + 2) << 16 | static_cast<std::uint32_t>(4 * i + 3) << 24;
  // SHA-1 must finish before SHA-256 starts: the second hash takes words 0 to 4 as SHA-1 left them
  // and words 5 to 7 from the initial fill.
  for (std::size_t b = 0; b < blocks; ++b) sha1_compress(words, message + 64 * b);
  sha256_blocks_generic(words, message, blocks);
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (const int index : {0, 3, 7})
    for (int k = 0; k < 4; ++k) h = fnv_step(h, static_cast<std::uint8_t>(words[index] >> (8 * k)));
  return h;
}

// Mirrors padlock_hash_known_answer on the engine. The multiblock form hashes one raw block
// without padding; the final form passes a length of 128 bytes and needs the engine to pad. Call
// order and initial buffer contents must match the model.
std::uint64_t test_padlock_hash(bool multiblock) {
  alignas(16) std::uint8_t message[128], buffer[128];
  for (int i = 0; i < 128; ++i) message[i] = buffer[i] = static_cast<std::uint8_t>(i);
  if (multiblock) {
    padlock::sha1_blocks(message, buffer, 1);
    padlock::sha256_blocks(message, buffer, 1);
  } else {
    padlock::sha1_final(message, buffer, 128);
    padlock::sha256_final(message, buffer, 128);
  }
  std::uint32_t words[8];
  std::memcpy(words, buffer, sizeof(words));
  return digest_of(words[0], words[3], words[7]);
}

std::uint64_t test_padlock_hash_multiblock() { return test_padlock_hash(true); }
std::uint64_t test_padlock_hash_final() { return test_padlock_hash(false); }

// XSTORE into a scratch buffer; its output is not used.
std::uint64_t test_padlock_xstore() {
  alignas(16) std::uint8_t scratch[64];
  padlock::xstore(scratch);
  return 0;
}

// The SHA-512 and AES engines' answers could not be established without the hardware: their
// tests report a mismatch, which withdraws those engines (this program uses neither).
std::uint64_t test_padlock_unverified() { return 1; }

struct test_entry {
  self_test test;
  std::uint64_t (*run)();
  std::uint64_t known_answer;
};

// Known answers: each digest as a correct unit computes it.
const test_entry kTests[] = {
    {self_test::mmx, test_mmx, 0x449EEA5ACFB8AB47ull},
    {self_test::sse2, test_sse2, 0x7828E20784AEA315ull},
    {self_test::ssse3, test_ssse3, 0xF2824E1D646A1C64ull},
    {self_test::sse41, test_sse41, 0x16E9DEADE7E2ED3Full},
    {self_test::sse42, test_sse42, 0x5B51D1DAC97F7F2Bull},
    {self_test::popcnt, test_popcnt, 0x522D05A6BA844E7Bull},
    {self_test::pclmul, test_pclmul, 0xCEA714B25491E088ull},
    {self_test::aesni, test_aesni, 0xA2C3778658914C2Bull},
    {self_test::avx, test_avx, 0x330095C6ACA45181ull},
    {self_test::xop, test_xop, xop_known_answer()},
    {self_test::bmi1, test_bmi1, 0x46212C4357A0759Aull},
    {self_test::bmi2, test_bmi2, 0x5600D7AEF496FBECull},
    {self_test::adx, test_adx, 0x18DB671B19D5716Aull},
    {self_test::rdrand, test_rdrand, 0},
    {self_test::rdseed, test_rdseed, 0},
    {self_test::avx2, test_avx2, 0x1821CFCB9762D424ull},
    {self_test::sha, test_sha, 0x30B42B5BFF88B2F2ull},
    {self_test::avx512f, test_avx512f, 0x6886DF8195B6C230ull},
    {self_test::avx512bw, test_avx512bw, 0x4F18777485C0EE6Full},
    {self_test::avx512dq, test_avx512dq, 0xF0B25649C8C0110Full},
    {self_test::avx512vl, test_avx512vl, 0xD70644E1BEA2F723ull},
    {self_test::avx512cd, test_avx512cd, 0xB0F52A86B1097EC6ull},
    {self_test::avx512vbmi, test_avx512vbmi, 0xE840750C8E0C2BEAull},
    {self_test::padlock_hash_multiblock, test_padlock_hash_multiblock, padlock_hash_known_answer(true)},
    {self_test::padlock_hash_final, test_padlock_hash_final, padlock_hash_known_answer(false)},
    {self_test::padlock_sha512, test_padlock_unverified, 0},
    {self_test::padlock_aes, test_padlock_unverified, 0},
    {self_test::padlock_xstore, test_padlock_xstore, 0},
};

// Searches by identifier, so the rows may stand in any order. An identifier without a row falls
// back to the first row, the MMX test.
const test_entry& entry_of(self_test test) {
  for (const auto& e : kTests)
    if (e.test == test) return e;
  return kTests[0];
}

// Carries the function in and its digest out through the single void pointer of a guarded call.
// After a fault, result keeps its initial 0 and must not be read as a digest.
struct test_call {
  std::uint64_t (*run)();
  std::uint64_t result;
};

platform::DWORD run_test_call(void* argument) {
  auto* call = static_cast<test_call*>(argument);
  call->result = call->run();
  return 0;
}

struct cpuid_call {
  std::uint32_t leaf, subleaf;
  cpuid_regs regs;
};

platform::DWORD run_cpuid(void* argument) {
  auto* call = static_cast<cpuid_call*>(argument);
  __cpuid_count(call->leaf, call->subleaf, call->regs.eax, call->regs.ebx, call->regs.ecx, call->regs.edx);
  return 0;
}

platform::DWORD run_xgetbv(void* argument) {
  std::uint32_t low, high;
  // ECX = 0 selects XCR0. The instruction faults when the system has not enabled XSAVE, hence the
  // guarded call around it.
  asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  *static_cast<std::uint64_t*>(argument) = (std::uint64_t{high} << 32) | low;
  return 0;
}

// Holds no state. Its methods pack their arguments, go through guarded_call and treat a non-zero
// return as a fault.
class processor : public cpu_probe {
 public:
  // Writes *out only after the guarded call succeeds; on false the caller's registers are
  // unchanged.
  bool cpuid(std::uint32_t leaf, std::uint32_t subleaf, cpuid_regs* out) const override {
    cpuid_call call{leaf, subleaf, {}};
    platform::DWORD ignored = 0;
    if (platform::guarded_call(run_cpuid, &call, &ignored) != 0) return false;
    *out = call.regs;
    return true;
  }

  bool xgetbv0(std::uint64_t* out) const override {
    platform::DWORD ignored = 0;
    return platform::guarded_call(run_xgetbv, out, &ignored) == 0;
  }

  test_outcome run(self_test test) const override {
    const test_entry& entry = entry_of(test);
    test_call call{entry.run, 0};
    platform::DWORD ignored = 0;
    if (platform::guarded_call(run_test_call, &call, &ignored) != 0) {
      // The fault skipped the _mm_empty at the end of test_mmx, so it is made up for here before
      // other code uses the x87 unit.
      if (test == self_test::mmx) emms();
      return test_outcome::fault;
    }
    return call.result == entry.known_answer ? test_outcome::pass : test_outcome::fail;
  }

 private:
  // A faulted MMX test may leave the x87 tags in MMX state.
  __attribute__((target("mmx"))) static void emms() { _mm_empty(); }
};

}  // namespace

const cpu_probe& processor_probe() {
  // Built on the first call, with initialisation synchronised by the language, and valid for the
  // rest of the program.
  static const processor probe;
  return probe;
}

// Runs the test directly, without the fault guard, so the caller must already know that the
// processor supports the extension.
std::uint64_t self_test_digest(self_test test) { return entry_of(test).run(); }
std::uint64_t self_test_known_answer(self_test test) { return entry_of(test).known_answer; }

// The target attribute covers this function alone. Callers must have established POPCNT support
// before calling.
__attribute__((target("popcnt"))) unsigned popcount64_instruction(std::uint64_t value) {
  return static_cast<unsigned>(_mm_popcnt_u64(value));
}

}  // namespace qel::root::detail
