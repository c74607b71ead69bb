/*
 * Works out which instruction sets the processor offers and can really use, as one 64-bit word of
 * flags. Detection runs in a fixed order: raw CPUID bits are gathered, vendor and model rules add
 * hints, self-tests remove what fails, and the PadLock bits are added last with tests of their
 * own. The processor is reached through a cpu_probe, so the same logic runs on whatever values and
 * outcomes a probe supplies. popcount64 stands apart: it reads the global word to choose between
 * the instruction and a table.
 */
#include "root/hashes/cpu_features.h"

#include <array>
#include <cstring>

namespace qel::root {

// The detection functions hand their word back to the caller and do not store it here. While it is
// 0, popcount64 uses the table.
std::atomic<std::uint64_t> cpu_feature_word{0};

namespace detail {
namespace {

using namespace cpu_bit;

struct cpuid_facts {
  std::uint32_t max_leaf = 0;
  cpuid_regs vendor{};
  std::uint32_t signature = 0;
  std::uint32_t leaf1_ecx = 0, leaf1_edx = 0;
  std::uint32_t ext1_ecx = 0;
  std::uint32_t leaf7_ebx = 0, leaf7_ecx = 0;
};

// Step 1: every leaf under one guard; a fault anywhere counts every value as 0.
cpuid_facts read_cpuid(const cpu_probe& probe) {
  cpuid_facts facts;
  cpuid_regs r0{}, r1{}, ext0{}, ext1{}, r7{};
  // The chain stops at the first leaf that cannot be read.
  bool ok = probe.cpuid(0, 0, &r0) && probe.cpuid(1, 0, &r1) && probe.cpuid(0x80000000, 0, &ext0);
  // The extended leaf is read only if the processor reports it; otherwise `ext1` stays 0 and the
  // xop rule cannot apply.
  if (ok && ext0.eax >= 0x80000001) ok = probe.cpuid(0x80000001, 0, &ext1);
  ok = ok && probe.cpuid(7, 0, &r7);  // whatever maximum leaf 0 reports
  // Values already read are thrown away too. The vendor is then empty, matches no vendor rule, and
  // the feature word ends up 0.
  if (!ok) return cpuid_facts{};
  facts.max_leaf = r0.eax;
  facts.vendor = r0;
  facts.signature = r1.eax;
  facts.leaf1_ecx = r1.ecx;
  facts.leaf1_edx = r1.edx;
  facts.ext1_ecx = ext1.ecx;
  facts.leaf7_ebx = r7.ebx;
  facts.leaf7_ecx = r7.ecx;
  return facts;
}

struct bit_source {
  // A pointer to member lets one loop read whichever register a row names.
  std::uint32_t cpuid_facts::*reg;
  unsigned from;
  std::uint64_t to;
};

// Each row gives a register, the bit to look at and the flag to set: bit 26 of leaf 1 EDX turns on
// `sse2`.
constexpr bit_source kSources[] = {
    {&cpuid_facts::leaf1_edx, 0, fpu},         {&cpuid_facts::leaf1_edx, 23, mmx},
    {&cpuid_facts::leaf1_edx, 25, sse},        {&cpuid_facts::leaf1_edx, 26, sse2},
    {&cpuid_facts::leaf1_ecx, 0, sse3},        {&cpuid_facts::leaf1_ecx, 9, ssse3},
    {&cpuid_facts::leaf1_ecx, 19, sse41},      {&cpuid_facts::leaf1_ecx, 20, sse42},
    {&cpuid_facts::leaf1_ecx, 25, aesni},      {&cpuid_facts::leaf1_ecx, 1, pclmul},
    {&cpuid_facts::leaf1_ecx, 28, avx},        {&cpuid_facts::leaf1_ecx, 23, popcnt},
    {&cpuid_facts::leaf1_ecx, 30, rdrand},     {&cpuid_facts::leaf7_ebx, 5, avx2},
    {&cpuid_facts::leaf7_ebx, 3, bmi1},        {&cpuid_facts::leaf7_ebx, 8, bmi2},
    {&cpuid_facts::leaf7_ebx, 19, adx},        {&cpuid_facts::leaf7_ebx, 29, sha},
    {&cpuid_facts::leaf7_ebx, 16, avx512f},    {&cpuid_facts::leaf7_ebx, 30, avx512bw},
    {&cpuid_facts::leaf7_ebx, 17, avx512dq},   {&cpuid_facts::leaf7_ebx, 31, avx512vl},
    {&cpuid_facts::leaf7_ecx, 1, avx512vbmi},  {&cpuid_facts::leaf7_ebx, 28, avx512cd},
    {&cpuid_facts::leaf7_ecx, 6, avx512vbmi2}, {&cpuid_facts::leaf7_ebx, 21, avx512ifma},
    {&cpuid_facts::leaf7_ebx, 18, rdseed},     {&cpuid_facts::leaf7_ebx, 9, erms},
};

std::uint64_t word_from_sources(const cpuid_facts& facts) {
  std::uint64_t word = 0;
  for (const auto& s : kSources)
    if ((facts.*s.reg >> s.from) & 1) word |= s.to;
  return word;
}

void copy_vendor(const cpuid_regs& r0, char (&vendor)[13]) {
  // CPUID leaf 0 spells the vendor in the order EBX, EDX, ECX: "Genu", "ineI", "ntel".
  std::memcpy(vendor, &r0.ebx, 4);
  std::memcpy(vendor + 4, &r0.edx, 4);
  std::memcpy(vendor + 8, &r0.ecx, 4);
  vendor[12] = 0;
}

// The Intel test ignores the lowest bit of the ninth character ("GenuineIotel" passes).
bool is_intel(const char* v) {
  return std::memcmp(v, "GenuineI", 8) == 0 && (v[8] & ~1) == ('n' & ~1) && std::memcmp(v + 9, "tel", 3) == 0;
}

// Returns only the bits to add; the caller merges them into the word.
std::uint64_t intel_family6_rule(std::uint32_t model, std::uint64_t word) {
  switch (model) {
    case 0x100C:
    case 0x2006:
    case 0x2007:
    case 0x3005:
    case 0x3006:
      return older_core | atom;
    case 0x3007:
    case 0x400A:
    case 0x400C:
    case 0x400D:
      return atom;
    case 0x500C:
    case 0x500F:
    case 0x700A:
      // These models lie above 0x300B, so without their own cases the default would give them
      // fast_pclmul.
      return 0;
    case 0x200A:
    case 0x200D:
    case 0x300A:
    case 0x300E:
    case 0x400F:
      return prefer_avx_sha256;
    default:
      return model > 0x300B && (word & pclmul) ? fast_pclmul : 0;
  }
}

std::uint64_t intel_rules(std::uint32_t family, std::uint32_t model, std::uint64_t word) {
  word |= intel;
  if (family < 6) word |= older_core;
  if (family == 6) word |= intel_family6_rule(model, word);
  // This must follow the family 6 rule, since that is where `atom` is set.
  if ((word & ssse3) && model != 0x1006 && model != 0xF && !(word & atom)) word |= fast_ssse3;
  if (word & sse42) word |= fast_sse42;
  return word;
}

// Step 3: vendor and model rules.
std::uint64_t apply_vendor_rules(const char* vendor, std::uint32_t signature, std::uint32_t ext1_ecx,
                                 std::uint64_t word) {
  // The masks keep the base and extended fields apart instead of adding them. Signature 0x306C3
  // gives family 0x6 and model 0x300C; signature 0x800F11 gives family 0x800F, which passes the
  // 0x700F check below.
  const std::uint32_t family = (signature >> 8) & 0xFF00F;
  const std::uint32_t model = (signature >> 4) & 0xF00F;
  auto add_if = [&word](std::uint64_t needed, std::uint64_t added) {
    if (word & needed) word |= added;
  };
  if (std::strcmp(vendor, "  Shanghai  ") == 0) {
    add_if(ssse3, fast_ssse3);
    add_if(pclmul, fast_pclmul);
  } else if (std::strcmp(vendor, "AuthenticAMD") == 0) {
    if (family < 5 || (family == 5 && (model < 6 || model == 0xA))) word |= older_core;
    if ((word & avx) && ((ext1_ecx >> 11) & 1)) word |= xop;
    if (family >= 0x700F) {
      add_if(pclmul, fast_pclmul);
      add_if(sse42, fast_sse42);
    }
  } else if (std::strcmp(vendor, "HygonGenuine") == 0) {
    add_if(pclmul, fast_pclmul);
    add_if(sse42, fast_sse42);
  } else if (std::strcmp(vendor, "CentaurHauls") == 0) {
    if (family < 6 || (family == 6 && model < 0xF)) word |= older_core;
    add_if(ssse3, fast_ssse3);
    add_if(pclmul, fast_pclmul);
  } else if (is_intel(vendor)) {
    // A vendor that matches no branch keeps its raw CPUID bits without any hints.
    word = intel_rules(family, model, word);
  }
  return word;
}

// Step 4: the self-tests in their fixed order. A fault that no inner guard catches ends the
// tests with a word of 0, as the outer guard's handler does.
class self_tests {
 public:
  // The probe is held by reference and must outlive this object.
  self_tests(const cpu_probe& probe, std::uint64_t word, bool osxsave)
      : probe_(probe), word_(word), osxsave_(osxsave) {}

  std::uint64_t run_all() {
    // The order matters: the AVX tests rely on bits that the earlier groups have already confirmed
    // or cleared.
    if (!run_sse_family() || !run_scalar_extensions() || !run_avx_family()) return 0;
    return word_;
  }

 private:
  bool has(std::uint64_t bits) const { return (word_ & bits) == bits; }
  void clear(std::uint64_t bits) { word_ &= ~bits; }

  // Runs the test of `bit` when it is set. A failure clears `on_failure` (the whole word when
  // that is ~0); false when the test faulted.
  bool test(std::uint64_t bit, self_test which, std::uint64_t on_failure = ~0ull) {
    // A bit that is not set needs no test and counts as success, so the chain goes on.
    if (!has(bit)) return true;
    const test_outcome outcome = probe_.run(which);
    if (outcome == test_outcome::fault) return false;
    // With the default mask the whole word becomes 0, and the later tests are then skipped because
    // their bits are gone.
    if (outcome == test_outcome::fail) clear(on_failure);
    return true;
  }

  // `bit` is cleared (with `also`) unless every bit of `needed` is set; otherwise tested.
  bool test_needing(std::uint64_t needed, std::uint64_t bit, self_test which, std::uint64_t on_failure = ~0ull,
                    std::uint64_t also = 0) {
    if (!has(needed)) {
      clear(bit | also);
      return true;
    }
    return test(bit, which, on_failure);
  }

  // A test with a guard of its own: a fault clears only `bit`.
  void execute_once(std::uint64_t bit, self_test which) {
    // Only a fault clears the bit here; a plain failure leaves it set.
    if (has(bit) && probe_.run(which) == test_outcome::fault) clear(bit);
  }

  bool os_saves(std::uint64_t state) const {
    std::uint64_t xcr0 = 0;
    // If the register cannot be read, the state counts as not saved.
    return probe_.xgetbv0(&xcr0) && (xcr0 & state) == state;
  }

  bool run_sse_family() {
    // Both a failure and a fault empty the word here, yet the chain still runs and finds nothing
    // left to test.
    if (has(mmx) && probe_.run(self_test::mmx) != test_outcome::pass) word_ = 0;  // EMMS done by the test
    // The comma expression is always true and is there for its side effect. Without sse2 it clears
    // sse3, and each later step then clears its own bit for want of the one before: ssse3, sse41,
    // sse42, popcnt, pclmul and aesni.
    return test_needing(sse, sse2, self_test::sse2) && (has(sse2) || (clear(sse3), true)) &&
           test_needing(sse3, ssse3, self_test::ssse3) && test_needing(ssse3, sse41, self_test::sse41) &&
           test_needing(sse41, sse42, self_test::sse42, ~0ull, fast_sse42) &&
           test_needing(sse3, popcnt, self_test::popcnt, popcnt) &&
           test_needing(sse42, pclmul, self_test::pclmul, pclmul | fast_pclmul, fast_pclmul) &&
           test_needing(sse42, aesni, self_test::aesni, aesni);
  }

  bool run_avx() {
    // The operating system must save the AVX state; the AVX-512 bits without their needs
    // (26, 27) go with it.
    if (!has(sse42)) {
      // Clearing avx alone is enough here, because run_avx_family later drops avx2 for lack of
      // avx, and run_avx512 drops its group for lack of avx2.
      clear(avx);
      return true;
    }
    // XGETBV raises a fault when the system has not enabled it, so this check must come before
    // os_saves.
    if (!osxsave_) {
      clear(avx | avx2 | avx512_all);
      return true;
    }
    if (!os_saves(0x6)) clear(avx | avx2 | avx512_all);
    return test(avx, self_test::avx);
  }

  bool run_scalar_extensions() {
    // run_avx comes first because xop and bmi1 depend on avx. rdseed is kept only if rdrand is
    // still set after its own run, so a fault in rdrand removes both.
    return run_avx() && test_needing(avx, xop, self_test::xop) && test_needing(avx, bmi1, self_test::bmi1) &&
           test_needing(avx | bmi1, bmi2, self_test::bmi2) && test_needing(bmi2, adx, self_test::adx) &&
           (execute_once(rdrand, self_test::rdrand), true) &&
           (has(rdrand) ? (execute_once(rdseed, self_test::rdseed), true) : (clear(rdseed), true));
  }

  bool run_avx512() {
    if (!has(avx2)) {
      clear(avx512_all);
      return true;
    }
    // 0xE6 contains the 0x6 asked for by AVX and three further state bits, so a system may pass
    // the first check and fail this one.
    if (has(avx512f) && !os_saves(0xE6)) clear(avx512_all);
    // A failure here costs only the AVX-512 group, not the whole word.
    if (!test(avx512f, self_test::avx512f, avx512_all)) return false;
    constexpr std::pair<std::uint64_t, self_test> kParts[] = {{avx512bw, self_test::avx512bw},
                                                              {avx512dq, self_test::avx512dq},
                                                              {avx512vl, self_test::avx512vl},
                                                              {avx512cd, self_test::avx512cd},
                                                              {avx512vbmi, self_test::avx512vbmi}};
    for (const auto& [bit, which] : kParts)
      if (!test_needing(avx512f, bit, which, avx512_all)) return false;
    // The loop clears just the bits it lists when avx512f is missing; this removes the rest of the
    // group.
    if (!has(avx512f)) clear(avx512_all);
    return true;
  }

  bool run_avx_family() {
    // avx2 needs all three of avx, bmi1 and bmi2. sha depends only on sse41 and survives without
    // AVX. run_avx512 goes last because it looks at the tested avx2 bit.
    return test_needing(avx | bmi1 | bmi2, avx2, self_test::avx2) && test_needing(sse41, sha, self_test::sha) &&
           run_avx512();
  }

  const cpu_probe& probe_;
  std::uint64_t word_;
  bool osxsave_;
};

}  // namespace

int detect_cpu_features(const cpu_probe& probe, cpu_info* info) {
  const cpuid_facts facts = read_cpuid(probe);
  copy_vendor(facts.vendor, info->vendor);
  info->signature = facts.signature;
  std::uint64_t word = word_from_sources(facts);
  word = apply_vendor_rules(info->vendor, facts.signature, facts.ext1_ecx, word);
  // This bit has no flag in the feature word, so it is passed to the tests separately.
  const bool osxsave = (facts.leaf1_ecx >> 27) & 1;
  word = self_tests(probe, word, osxsave).run_all();
  // The PadLock bits are added after the self-tests, which would not check them. A word emptied by
  // a fault has no sse bit, so PadLock is then not probed at all.
  if (word & sse) word |= detect_padlock_features(probe, facts.signature);
  info->features = word;
  return 0;
}

std::uint64_t detect_padlock_features(const cpu_probe& probe, std::uint32_t signature) {
  cpuid_regs r{};
  // The first leaf reports the highest one in its range, and the second is read only if it is
  // covered.
  if (!probe.cpuid(0xC0000000, 0, &r) || r.eax < 0xC0000001) return 0;
  if (!probe.cpuid(0xC0000001, 0, &r)) return 0;
  const std::uint32_t edx = r.edx;
  // A feature counts only when both neighbouring bits are set: EDX 0xC00 satisfies both(10), 0x400
  // does not.
  auto both = [edx](unsigned low) { return ((edx >> low) & 3) == 3; };
  std::uint64_t result = 0;
  // Setting the low four bits first makes the comparison ignore them, so signatures 0x6F0 to 0x6FF
  // all match.
  if (both(10)) result |= (signature | 0xF) == 0x6FF ? padlock_hash | padlock_hash_multiblock : padlock_hash;
  if (both(6)) {
    result |= padlock_aes;
    if (both(8)) result |= padlock_aes2;
    if ((signature & 0xFFF) == 0x6F2) result |= padlock_aes_6f2;
  }
  if (both(2)) result |= padlock_rng;
  if (both(25) && (result & padlock_hash_multiblock)) result |= padlock_sha512;

  if (result & (padlock_hash | padlock_hash_multiblock)) {
    const auto which =
        (result & padlock_hash_multiblock) ? self_test::padlock_hash_multiblock : self_test::padlock_hash_final;
    // Anything but a pass drops every PadLock bit, including those for AES and random numbers.
    if (probe.run(which) != test_outcome::pass) return 0;
    if (result & padlock_sha512) {
      const test_outcome outcome = probe.run(self_test::padlock_sha512);
      if (outcome == test_outcome::fault) return 0;
      // A plain failure costs only this bit, while the fault above gives up the whole result.
      if (outcome == test_outcome::fail) result &= ~padlock_sha512;
    }
  }
  if (result & padlock_aes) {
    const test_outcome outcome = probe.run(self_test::padlock_aes);
    if (outcome == test_outcome::fault) return 0;
    if (outcome == test_outcome::fail) result &= ~(padlock_aes | padlock_aes2);
  }
  if ((result & padlock_rng) && probe.run(self_test::padlock_xstore) == test_outcome::fault) return 0;
  return result;
}

unsigned popcount64_table(std::uint64_t value) {
  static constexpr auto kBitsOfByte = [] {
    std::array<std::uint8_t, 256> table{};
    // Each entry builds on a smaller one that is already filled in: table[13] is 1 + table[6],
    // that is 1 + 2 = 3.
    for (unsigned n = 1; n < 256; ++n) table[n] = static_cast<std::uint8_t>((n & 1) + table[n >> 1]);
    return table;
  }();
  unsigned count = 0;
  for (int i = 0; i < 8; ++i, value >>= 8) count += kBitsOfByte[value & 0xFF];
  return count;
}

}  // namespace detail

int detect_cpu_features(cpu_info* info) { return detail::detect_cpu_features(detail::processor_probe(), info); }

std::uint64_t detect_padlock_features(std::uint32_t signature) {
  return detail::detect_padlock_features(detail::processor_probe(), signature);
}

unsigned popcount64(const std::uint64_t* value) {
  // Relaxed order is enough, because no other data is published through the word and both paths
  // give the same count.
  if (cpu_feature_word.load(std::memory_order_relaxed) & cpu_bit::popcnt) return detail::popcount64_instruction(*value);
  return detail::popcount64_table(*value);
}

}  // namespace qel::root
