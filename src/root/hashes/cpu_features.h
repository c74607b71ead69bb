// Processor features: which instruction-set extensions the hand-tuned routines may use.
//
// Detection reads CPUID, applies vendor and model rules, asks which register state the system
// saves, and runs a short self-test of every claimed extension under a fault guard; an
// extension whose self-test does not give its known answer is withdrawn (for most of them the
// whole word with it). The older layer's start-up publishes the result in cpu_feature_word.
#pragma once

#include <atomic>
#include <cstdint>

namespace qel::root {

// The dispatch word: 0 at process start (every routine then takes its plain variant); set
// once by the older layer's start-up. Read with relaxed loads, without locking.
extern std::atomic<std::uint64_t> cpu_feature_word;

namespace cpu_bit {
inline constexpr std::uint64_t bit(unsigned n) { return std::uint64_t{1} << n; }
inline constexpr std::uint64_t fpu = bit(0);
inline constexpr std::uint64_t mmx = bit(1);
inline constexpr std::uint64_t sse = bit(2);
inline constexpr std::uint64_t sse2 = bit(3);
inline constexpr std::uint64_t sse3 = bit(4);
inline constexpr std::uint64_t ssse3 = bit(5);
inline constexpr std::uint64_t sse41 = bit(6);
inline constexpr std::uint64_t sse42 = bit(7);
inline constexpr std::uint64_t aesni = bit(8);
inline constexpr std::uint64_t pclmul = bit(9);
inline constexpr std::uint64_t avx = bit(10);
inline constexpr std::uint64_t xop = bit(11);
inline constexpr std::uint64_t avx2 = bit(12);
inline constexpr std::uint64_t bmi1 = bit(13);
inline constexpr std::uint64_t bmi2 = bit(14);
inline constexpr std::uint64_t popcnt = bit(15);
inline constexpr std::uint64_t adx = bit(16);
inline constexpr std::uint64_t rdrand = bit(17);
inline constexpr std::uint64_t sha = bit(18);
inline constexpr std::uint64_t avx512f = bit(20);
inline constexpr std::uint64_t avx512bw = bit(21);
inline constexpr std::uint64_t avx512dq = bit(22);
inline constexpr std::uint64_t avx512vl = bit(23);
inline constexpr std::uint64_t avx512vbmi = bit(24);
inline constexpr std::uint64_t avx512cd = bit(25);
inline constexpr std::uint64_t avx512vbmi2 = bit(26);
inline constexpr std::uint64_t avx512ifma = bit(27);
inline constexpr std::uint64_t avx512_all = 0xFFull << 20;  // bits 20 to 27
inline constexpr std::uint64_t padlock_hash = bit(28);
inline constexpr std::uint64_t padlock_rng = bit(29);
inline constexpr std::uint64_t padlock_aes = bit(31);
inline constexpr std::uint64_t older_core = bit(32);
inline constexpr std::uint64_t atom = bit(33);
inline constexpr std::uint64_t intel = bit(34);
inline constexpr std::uint64_t rdseed = bit(35);
inline constexpr std::uint64_t erms = bit(40);
inline constexpr std::uint64_t prefer_avx_sha256 = bit(41);
inline constexpr std::uint64_t fast_pclmul = bit(42);
inline constexpr std::uint64_t fast_sse42 = bit(43);
inline constexpr std::uint64_t fast_ssse3 = bit(44);
inline constexpr std::uint64_t padlock_hash_multiblock = bit(60);
inline constexpr std::uint64_t padlock_aes2 = bit(61);
inline constexpr std::uint64_t padlock_aes_6f2 = bit(62);
inline constexpr std::uint64_t padlock_sha512 = bit(63);
}  // namespace cpu_bit

// The processor record that detection fills.
struct cpu_info {
  char vendor[13];          // CPUID leaf 0: EBX, EDX, ECX, then 0
  std::uint32_t signature;  // EAX of leaf 1
  std::uint64_t features;   // the detected word
};

// Fills the record; returns 0.
int detect_cpu_features(cpu_info* info);
// The PadLock part of the word (bits 28, 29, 31, 60 to 63) with its own tests applied.
std::uint64_t detect_padlock_features(std::uint32_t signature);
// Set bits of *value: POPCNT with bit 15 of the dispatch word, else a table of byte counts.
unsigned popcount64(const std::uint64_t* value);

namespace detail {

struct cpuid_regs {
  std::uint32_t eax, ebx, ecx, edx;
};

enum class self_test {
  mmx,
  sse2,
  ssse3,
  sse41,
  sse42,
  popcnt,
  pclmul,
  aesni,
  avx,
  xop,
  bmi1,
  bmi2,
  adx,
  rdrand,
  rdseed,
  avx2,
  sha,
  avx512f,
  avx512bw,
  avx512dq,
  avx512vl,
  avx512cd,
  avx512vbmi,
  padlock_hash_multiblock,
  padlock_hash_final,
  padlock_sha512,
  padlock_aes,
  padlock_xstore,
};

enum class test_outcome { pass, fail, fault };

// Where detection gets its facts: the processor itself, or a table in tests.
class cpu_probe {
 public:
  virtual ~cpu_probe() = default;
  // false when the instruction faulted.
  virtual bool cpuid(std::uint32_t leaf, std::uint32_t subleaf, cpuid_regs* out) const = 0;
  // XGETBV with ECX 0; false when it faulted.
  virtual bool xgetbv0(std::uint64_t* out) const = 0;
  virtual test_outcome run(self_test test) const = 0;
};

// Executes CPUID, XGETBV and the self-tests on this processor, each under a fault guard.
const cpu_probe& processor_probe();

int detect_cpu_features(const cpu_probe& probe, cpu_info* info);
std::uint64_t detect_padlock_features(const cpu_probe& probe, std::uint32_t signature);

// The self-test's result digest and its known answer (tests compare them on this machine).
std::uint64_t self_test_digest(self_test test);
std::uint64_t self_test_known_answer(self_test test);

unsigned popcount64_table(std::uint64_t value);
unsigned popcount64_instruction(std::uint64_t value);

}  // namespace detail
}  // namespace qel::root
