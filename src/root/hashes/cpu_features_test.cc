/*
 * Checks processor feature detection from two sides. One group of tests describes a processor by
 * tables: full_cpu or padlock_cpu builds a table_cpu, the test alters a leaf, XCR0 or a self-test
 * outcome, and detect runs the detection against it and hands back the word, so vendors and faults
 * can be tried on whatever machine runs the tests. Another group uses the machine itself and
 * compares the word and the self-tests with the flags in /proc/cpuinfo, which ties it to Linux.
 * Where a test walks a list of cases, each case gets its own table_cpu, so no change leaks into
 * the next.
 */
#include "root/hashes/cpu_features.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qel::root::detail {
namespace {

using namespace cpu_bit;

constexpr std::uint32_t bit32(unsigned n) { return std::uint32_t{1} << n; }

// Packs the codes used in these tests into the layout of EAX of leaf 1. The low hex digit of a
// code is the base field and the digits from bit 12 up are the extended field; bits 4 to 11 of a
// code are dropped and the stepping stays 0. Example: family 6, model 0x5005 gives 0x600 | 0x50 |
// 0x50000 = 0x50650; family 0x800F, model 0 gives 0x800F00.
std::uint32_t signature_of(std::uint32_t family_code, std::uint32_t model_code) {
  return ((family_code & 0xF) << 8) | ((family_code >> 12) << 20) | ((model_code & 0xF) << 4) |
         ((model_code >> 12) << 16);
}

// A processor described by tables: CPUID leaves, XCR0 and the outcome of each self-test
// (pass unless listed). Records the self-tests in the order they ran.
class table_cpu : public cpu_probe {
 public:
  // A leaf without an entry reads as four zero registers, as if the processor reported nothing
  // there.
  std::map<std::uint32_t, cpuid_regs> leaves;
  std::set<std::uint32_t> faulting_leaves;
  // Bits 0 to 2 and 5 to 7: x87, SSE, AVX and the three AVX-512 state components, so by default
  // the system saves everything.
  std::uint64_t xcr0 = 0xE7;
  bool xgetbv_faults = false;
  std::map<self_test, test_outcome> outcomes;
  // Mutable because run is const in the interface. It is never cleared, so a second detection on
  // the same object appends to the first, and a copy starts with the entries of its source.
  mutable std::vector<self_test> ran;

  // The subleaf is ignored: one entry answers for every subleaf of its leaf. A faulting leaf
  // returns before *out is written.
  bool cpuid(std::uint32_t leaf, std::uint32_t, cpuid_regs* out) const override {
    if (faulting_leaves.count(leaf)) return false;
    auto it = leaves.find(leaf);
    *out = it == leaves.end() ? cpuid_regs{} : it->second;
    return true;
  }
  // Writes the value even when it reports a fault, so a caller that ignored the return value would
  // see a plausible XCR0 and be caught by the test.
  bool xgetbv0(std::uint64_t* out) const override {
    *out = xcr0;
    return !xgetbv_faults;
  }
  test_outcome run(self_test test) const override {
    ran.push_back(test);
    auto it = outcomes.find(test);
    return it == outcomes.end() ? test_outcome::pass : it->second;
  }

  // The vendor must have at least 12 characters, since 12 bytes are copied without a length check;
  // shorter names need padding, as in "  Shanghai  ". The registers are filled in the order EBX,
  // EDX, ECX, in which the record reads them back.
  void set_vendor(const char* vendor) {
    cpuid_regs& r = leaves[0];
    // Highest standard leaf, 0xD, so that leaf 7 counts as reported.
    r.eax = 0xD;
    std::memcpy(&r.ebx, vendor, 4);
    std::memcpy(&r.edx, vendor + 4, 4);
    std::memcpy(&r.ecx, vendor + 8, 4);
  }
};

// Every extension the word knows, with the system saving all register state.
table_cpu full_cpu(const char* vendor, std::uint32_t signature) {
  table_cpu cpu;
  cpu.set_vendor(vendor);
  cpu.leaves[1] = {signature, 0,
                   bit32(0) | bit32(9) | bit32(19) | bit32(20) | bit32(25) | bit32(1) | bit32(28) | bit32(23) |
                       bit32(30) | bit32(27),
                   bit32(0) | bit32(23) | bit32(25) | bit32(26)};
  cpu.leaves[7] = {0,
                   bit32(5) | bit32(3) | bit32(8) | bit32(19) | bit32(29) | bit32(16) | bit32(30) | bit32(17) |
                       bit32(31) | bit32(28) | bit32(21) | bit32(18) | bit32(9),
                   bit32(1) | bit32(6), 0};
  // Reports extended leaves up to 0x80000008, but 0x80000001 has no entry and so reads as zeros.
  // XOP therefore stays off until a test fills that leaf.
  cpu.leaves[0x80000000] = {0x80000008, 0, 0, 0};
  return cpu;
}

// What full_cpu yields for a vendor without rules. XOP, the PadLock bits and the bits that come
// from vendor and model rules are absent; tests that expect those add them.
constexpr std::uint64_t kAllSourceBits = fpu | mmx | sse | sse2 | sse3 | ssse3 | sse41 | sse42 | aesni | pclmul | avx |
                                         avx2 | bmi1 | bmi2 | popcnt | adx | rdrand | sha | avx512_all | rdseed | erms;

// Runs the detection and returns only the word; pass info to inspect the vendor and signature too.
// The return value is expected to be 0 in every case, including those where a CPUID fault empties
// the record.
std::uint64_t detect(const cpu_probe& probe, cpu_info* info = nullptr) {
  cpu_info local{};
  if (info == nullptr) info = &local;
  EXPECT_EQ(detect_cpu_features(probe, info), 0);
  return info->features;
}

TEST(CpuFeatures, EveryExtensionClaimedAndPassingIsKept) {
  table_cpu cpu = full_cpu("SomeVendorXY", signature_of(6, 0x5005));
  cpu_info info{};
  EXPECT_EQ(detect(cpu, &info), kAllSourceBits);
  EXPECT_STREQ(info.vendor, "SomeVendorXY");
  EXPECT_EQ(info.signature, signature_of(6, 0x5005));
}

// XOP has no place in this list because the vendor is not AMD, and AVX512_VBMI2 and AVX512_IFMA
// have no self-test of their own. The order matters where a failure withdraws more than its own
// bit.
TEST(CpuFeatures, SelfTestsRunInTheirFixedOrder) {
  table_cpu cpu = full_cpu("SomeVendorXY", 0);
  detect(cpu);
  const std::vector<self_test> expected = {
      self_test::mmx,      self_test::sse2,      self_test::ssse3,    self_test::sse41,    self_test::sse42,
      self_test::popcnt,   self_test::pclmul,    self_test::aesni,    self_test::avx,      self_test::bmi1,
      self_test::bmi2,     self_test::adx,       self_test::rdrand,   self_test::rdseed,   self_test::avx2,
      self_test::sha,      self_test::avx512f,   self_test::avx512bw, self_test::avx512dq, self_test::avx512vl,
      self_test::avx512cd, self_test::avx512vbmi};
  EXPECT_EQ(cpu.ran, expected);
}

struct rule_case {
  const char* name;
  const char* vendor;
  std::uint32_t family_code, model_code;
  std::uint64_t expected;  // bits 11 and 32 to 44
};

TEST(CpuFeatures, VendorAndModelRules) {
  constexpr std::uint64_t kIntelFast = intel | fast_ssse3 | fast_sse42;
  const rule_case cases[] = {
      {"Intel Atom 0x100C", "GenuineIntel", 6, 0x100C, intel | older_core | atom | fast_sse42},
      {"Intel Atom 0x3007", "GenuineIntel", 6, 0x3007, intel | atom | fast_sse42},
      {"Intel 0x300A prefers AVX SHA-256", "GenuineIntel", 6, 0x300A, kIntelFast | prefer_avx_sha256},
      {"Intel 0x500E fast PCLMULQDQ", "GenuineIntel", 6, 0x500E, kIntelFast | fast_pclmul},
      {"Intel 0x300B is not above 0x300B", "GenuineIntel", 6, 0x300B, kIntelFast},
      {"Intel 0x500C listed without bits", "GenuineIntel", 6, 0x500C, kIntelFast},
      {"Intel 0x1006 has no fast SSSE3", "GenuineIntel", 6, 0x1006, intel | fast_sse42},
      {"Intel family 5 is older", "GenuineIntel", 5, 0x2, kIntelFast | older_core},
      {"Intel family 0xF model 0xF", "GenuineIntel", 0xF, 0xF, intel | fast_sse42},
      {"Intel with 'o' as ninth character", "GenuineIotel", 0xF, 0x2, kIntelFast},
      {"Intel spelled otherwise", "GenuineIntex", 6, 0x500E, 0},
      {"AMD before 0x700F", "AuthenticAMD", 0x600F, 0x1, 0},
      {"AMD from 0x700F", "AuthenticAMD", 0x700F, 0x0, fast_pclmul | fast_sse42},
      {"AMD family 5 model 0xA", "AuthenticAMD", 5, 0xA, older_core},
      {"AMD family 5 model 8", "AuthenticAMD", 5, 0x8, 0},
      {"AMD family 4", "AuthenticAMD", 4, 0x8, older_core},
      {"Hygon", "HygonGenuine", 0x800F, 0x0, fast_pclmul | fast_sse42},
      {"Centaur before model 0xF", "CentaurHauls", 6, 0xE, older_core | fast_ssse3 | fast_pclmul},
      {"Centaur model 0xF", "CentaurHauls", 6, 0xF, fast_ssse3 | fast_pclmul},
      {"Shanghai", "  Shanghai  ", 7, 0x1, fast_ssse3 | fast_pclmul},
      {"Other vendor", "SomeVendorXY", 6, 0x500E, 0},
  };
  // rdseed (bit 35) and erms (bit 40) lie among the rule bits but come from leaf 7, so the mask
  // leaves them out; otherwise every row would have to list them.
  constexpr std::uint64_t kRuleBits =
      xop | older_core | atom | intel | prefer_avx_sha256 | fast_pclmul | fast_sse42 | fast_ssse3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table_cpu cpu = full_cpu(c.vendor, signature_of(c.family_code, c.model_code));
    EXPECT_EQ(detect(cpu) & kRuleBits, c.expected);
  }
}

TEST(CpuFeatures, XopOnlyOnAmdWithAvx) {
  table_cpu amd = full_cpu("AuthenticAMD", signature_of(0x600F, 0x1));
  // Bit 11 of ECX in leaf 0x80000001 is the XOP flag.
  amd.leaves[0x80000001] = {0, 0, bit32(11), 0};
  EXPECT_TRUE(detect(amd) & xop);
  // Has to come before the next detection on amd, because ran keeps the entries of earlier runs.
  EXPECT_NE(std::find(amd.ran.begin(), amd.ran.end(), self_test::xop), amd.ran.end());

  amd.leaves[1].ecx &= ~bit32(28);  // no AVX
  EXPECT_FALSE(detect(amd) & xop);

  // The same XOP flag under an Intel vendor string must be ignored, although AVX is present.
  table_cpu intel_cpu = full_cpu("GenuineIntel", signature_of(6, 0x500E));
  intel_cpu.leaves[0x80000001] = {0, 0, bit32(11), 0};
  EXPECT_FALSE(detect(intel_cpu) & xop);
}

struct withdrawal_case {
  const char* name;
  self_test test;
  test_outcome outcome;
  std::uint64_t withdrawn;  // ~0: the whole word
};

// Each row lets one self-test end badly and names the bits that must go. A mismatch and a fault
// can differ for the same test: a wrong POPCNT result costs only bit 15, a POPCNT fault the whole
// word. Some withdrawals reach related bits: a PCLMULQDQ mismatch clears bits 9 and 42, and an
// RDRAND fault takes RDSEED with it.
TEST(CpuFeatures, FailingSelfTestWithdrawsWhatItCovers) {
  constexpr std::uint64_t kAll = ~0ull;
  const withdrawal_case cases[] = {
      {"MMX failure", self_test::mmx, test_outcome::fail, kAll},
      {"SSE2 failure", self_test::sse2, test_outcome::fail, kAll},
      {"SSE2 fault", self_test::sse2, test_outcome::fault, kAll},
      {"SSE4.2 failure", self_test::sse42, test_outcome::fail, kAll},
      {"POPCNT failure", self_test::popcnt, test_outcome::fail, popcnt},
      {"POPCNT fault", self_test::popcnt, test_outcome::fault, kAll},
      {"PCLMULQDQ failure", self_test::pclmul, test_outcome::fail, pclmul | fast_pclmul},
      {"AES-NI failure", self_test::aesni, test_outcome::fail, aesni},
      {"AVX failure", self_test::avx, test_outcome::fail, kAll},
      {"BMI2 failure", self_test::bmi2, test_outcome::fail, kAll},
      {"RDRAND fault", self_test::rdrand, test_outcome::fault, rdrand | rdseed},
      {"RDSEED fault", self_test::rdseed, test_outcome::fault, rdseed},
      {"AVX2 failure", self_test::avx2, test_outcome::fail, kAll},
      {"SHA failure", self_test::sha, test_outcome::fail, kAll},
      {"AVX-512 F failure", self_test::avx512f, test_outcome::fail, avx512_all},
      {"AVX-512 F fault", self_test::avx512f, test_outcome::fault, kAll},
      {"AVX-512 BW failure", self_test::avx512bw, test_outcome::fail, avx512_all},
      {"AVX-512 VBMI failure", self_test::avx512vbmi, test_outcome::fail, avx512_all},
      {"AVX-512 VL fault", self_test::avx512vl, test_outcome::fault, kAll},
  };
  // Hygon: the rules add bits 42 and 43, so that their withdrawal shows.
  const table_cpu base = full_cpu("HygonGenuine", signature_of(0x800F, 0));
  const std::uint64_t everything = kAllSourceBits | fast_pclmul | fast_sse42;
  // An assertion that stops the test, because every row below subtracts from this word and would
  // mislead if the starting point were wrong.
  ASSERT_EQ(detect(base), everything);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table_cpu cpu = base;
    cpu.outcomes[c.test] = c.outcome;
    EXPECT_EQ(detect(cpu), c.withdrawn == kAll ? 0 : everything & ~c.withdrawn);
  }
}

TEST(CpuFeatures, SystemWithoutAvxStateKeepsTheSseFamily) {
  // BMI1, BMI2 and ADX work on general registers, yet detection grants them only along with AVX,
  // so they disappear too. SHA, AES-NI and PCLMULQDQ need only SSE state and stay.
  constexpr std::uint64_t kNeedsAvx = avx | avx2 | bmi1 | bmi2 | adx | avx512_all;
  table_cpu cpu = full_cpu("SomeVendorXY", 0);
  cpu.xcr0 = 0x3;  // x87 and SSE state only
  EXPECT_EQ(detect(cpu), kAllSourceBits & ~kNeedsAvx);

  // With xcr0 back at 0xE7 the fault alone must remove the AVX group. Unlike a CPUID fault, it
  // does not empty the record.
  cpu.xgetbv_faults = true;
  cpu.xcr0 = 0xE7;
  EXPECT_EQ(detect(cpu), kAllSourceBits & ~kNeedsAvx);

  table_cpu no_osxsave = full_cpu("SomeVendorXY", 0);
  // Bit 27 is OSXSAVE. Without it the AVX group must go even though the table would still answer
  // XGETBV with full state.
  no_osxsave.leaves[1].ecx &= ~bit32(27);
  EXPECT_EQ(detect(no_osxsave), kAllSourceBits & ~kNeedsAvx);

  table_cpu no_avx512_state = full_cpu("SomeVendorXY", 0);
  // x87, SSE and AVX state without the AVX-512 components: AVX and AVX2 stay, and only bits 20 to
  // 27 go.
  no_avx512_state.xcr0 = 0x7;
  EXPECT_EQ(detect(no_avx512_state), kAllSourceBits & ~avx512_all);
}

TEST(CpuFeatures, FaultWhileReadingCpuidGivesEmptyRecord) {
  table_cpu cpu = full_cpu("GenuineIntel", signature_of(6, 0x500E));
  // Leaves 0 and 1 can still be read here, yet vendor and signature must come back empty: a fault
  // discards the entire record, not just the bits of the failing leaf.
  cpu.faulting_leaves.insert(7);
  cpu_info info{};
  EXPECT_EQ(detect(cpu, &info), 0u);
  EXPECT_STREQ(info.vendor, "");
  EXPECT_EQ(info.signature, 0u);
}

TEST(CpuFeatures, ExtendedLeafReadOnlyWhenReported) {
  table_cpu cpu = full_cpu("AuthenticAMD", signature_of(0x600F, 1));
  // EAX of this leaf is the highest extended leaf. A value of 0x80000000 means that 0x80000001
  // does not exist.
  cpu.leaves[0x80000000] = {0x80000000, 0, 0, 0};
  cpu.faulting_leaves.insert(0x80000001);  // would empty the word if it were read
  EXPECT_NE(detect(cpu), 0u);
}

// PadLock: a Centaur processor with every engine present and enabled, signature 0x6F2.
table_cpu padlock_cpu() {
  // The raw signature is family 6, model 0xF, stepping 2; signature_of cannot express a stepping.
  table_cpu cpu = full_cpu("CentaurHauls", 0x6F2);
  cpu.leaves[0xC0000000] = {0xC0000001, 0, 0, 0};
  // EDX holds two adjacent bits for each engine, present and enabled, and all five pairs are set:
  // bits 2 and 3, 6 and 7, 8 and 9, 10 and 11, 25 and 26.
  cpu.leaves[0xC0000001] = {0, 0, 0, 0xC | 0xC0 | 0x300 | 0xC00 | (3u << 25)};
  return cpu;
}

// The hash and XSTORE rows lose every PadLock bit, while a SHA-512 mismatch costs only bit 63. An
// AES mismatch clears bits 31 and 61 but leaves bit 62 set.
TEST(CpuFeatures, PadLockEnginesAndTheirTests) {
  constexpr std::uint64_t kAllPadLock = padlock_hash | padlock_hash_multiblock | padlock_sha512 | padlock_aes |
                                        padlock_aes2 | padlock_aes_6f2 | padlock_rng;
  const struct {
    const char* name;
    self_test test;
    test_outcome outcome;
    std::uint64_t expected;
  } cases[] = {
      {"all pass", self_test::padlock_xstore, test_outcome::pass, kAllPadLock},
      {"hash mismatch", self_test::padlock_hash_multiblock, test_outcome::fail, 0},
      {"SHA-512 mismatch", self_test::padlock_sha512, test_outcome::fail, kAllPadLock & ~padlock_sha512},
      {"AES mismatch", self_test::padlock_aes, test_outcome::fail, kAllPadLock & ~(padlock_aes | padlock_aes2)},
      {"XSTORE fault", self_test::padlock_xstore, test_outcome::fault, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table_cpu cpu = padlock_cpu();
    cpu.outcomes[c.test] = c.outcome;
    EXPECT_EQ(detect_padlock_features(cpu, 0x6F2), c.expected);
    // The mask selects bits 60 to 63 and 28, 29 and 31, so the full detection must carry the same
    // PadLock bits as the direct call.
    EXPECT_EQ(detect(cpu) & (0xF0000000ull << 32 | 0xB0000000ull), c.expected);
  }
}

// The signature argument alone picks the hash test; the table still says 0x6F2 in leaf 1. 0x6F2 |
// 0xF is 0x6FF, which selects the multi-block test, so the failing final-padding test does not
// affect it.
TEST(CpuFeatures, PadLockWithoutMultiBlockUsesFinalPaddingTest) {
  table_cpu cpu = padlock_cpu();
  cpu.outcomes[self_test::padlock_hash_final] = test_outcome::fail;
  EXPECT_EQ(detect_padlock_features(cpu, 0x6D0), 0u);  // (0x6D0 | 0xF) != 0x6FF
  EXPECT_NE(detect_padlock_features(cpu, 0x6F2), 0u);
}

TEST(CpuFeatures, NoPadLockLeafNoPadLockBits) {
  table_cpu cpu = padlock_cpu();
  cpu.leaves[0xC0000000] = {0xC0000000, 0, 0, 0};
  EXPECT_EQ(detect_padlock_features(cpu, 0x6F2), 0u);
}

// All engines are present and would pass, so a word of 0 shows that PadLock bits are not added
// once the SSE2 failure has emptied it.
TEST(CpuFeatures, PadLockSkippedWhenSseWithdrawn) {
  table_cpu cpu = padlock_cpu();
  cpu.outcomes[self_test::sse2] = test_outcome::fail;
  EXPECT_EQ(detect(cpu), 0u);
}

// Linux lists what the processor reports, less what the kernel withdrew.
std::set<std::string> proc_cpuinfo_flags() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string w; words >> w;) flags.insert(w);
    return flags;
  }
  return {};
}

TEST(CpuFeatures, WordAgreesWithProcCpuinfo) {
  const auto flags = proc_cpuinfo_flags();
  ASSERT_FALSE(flags.empty());
  // RDSEED is left out: Linux withdraws it on processors with a known RDSEED defect while
  // CPUID still reports it.
  const std::vector<std::pair<std::uint64_t, std::vector<const char*>>> table = {
      {fpu, {"fpu"}},
      {mmx, {"mmx"}},
      {sse, {"sse"}},
      {sse2, {"sse", "sse2"}},
      {sse3, {"sse", "sse2", "pni"}},
      {ssse3, {"sse", "sse2", "pni", "ssse3"}},
      {sse41, {"sse", "sse2", "pni", "ssse3", "sse4_1"}},
      {sse42, {"sse", "sse2", "pni", "ssse3", "sse4_1", "sse4_2"}},
      {aesni, {"sse4_2", "aes"}},
      {pclmul, {"sse4_2", "pclmulqdq"}},
      {avx, {"sse4_2", "avx"}},
      {xop, {"avx", "xop"}},
      {bmi1, {"avx", "bmi1"}},
      {bmi2, {"avx", "bmi1", "bmi2"}},
      {popcnt, {"pni", "popcnt"}},
      {adx, {"avx", "bmi1", "bmi2", "adx"}},
      {rdrand, {"rdrand"}},
      {avx2, {"avx", "bmi1", "bmi2", "avx2"}},
      {sha, {"sse4_1", "sha_ni"}},
      {avx512f, {"avx2", "bmi1", "bmi2", "avx512f"}},
      {avx512bw, {"avx2", "avx512f", "avx512bw"}},
      {avx512dq, {"avx2", "avx512f", "avx512dq"}},
      {avx512vl, {"avx2", "avx512f", "avx512vl"}},
      {avx512cd, {"avx2", "avx512f", "avx512cd"}},
      {avx512vbmi, {"avx2", "avx512f", "avx512vbmi"}},
      {avx512vbmi2, {"avx2", "avx512f", "avx512_vbmi2"}},
      {avx512ifma, {"avx2", "avx512f", "avx512ifma"}},
      {erms, {"erms"}},
  };
  cpu_info info{};
  ASSERT_EQ(qel::root::detect_cpu_features(&info), 0);
  for (const auto& [bit, needed] : table) {
    bool expected = true;
    for (const char* flag : needed) expected = expected && flags.count(flag) > 0;
    SCOPED_TRACE(needed.back());
    // Checked in both directions: the bit must be set when every needed flag is there and clear
    // when one is missing.
    EXPECT_EQ((info.features & bit) != 0, expected);
  }
}

TEST(CpuFeatures, SelfTestsGiveTheirKnownAnswersHere) {
  const auto flags = proc_cpuinfo_flags();
  const std::pair<self_test, const char*> tests[] = {
      {self_test::mmx, "mmx"},           {self_test::sse2, "sse2"},         {self_test::ssse3, "ssse3"},
      {self_test::sse41, "sse4_1"},      {self_test::sse42, "sse4_2"},      {self_test::popcnt, "popcnt"},
      {self_test::pclmul, "pclmulqdq"},  {self_test::aesni, "aes"},         {self_test::avx, "avx"},
      {self_test::xop, "xop"},           {self_test::bmi1, "bmi1"},         {self_test::bmi2, "bmi2"},
      {self_test::adx, "adx"},           {self_test::avx2, "avx2"},         {self_test::sha, "sha_ni"},
      {self_test::avx512f, "avx512f"},   {self_test::avx512bw, "avx512bw"}, {self_test::avx512dq, "avx512dq"},
      {self_test::avx512vl, "avx512vl"}, {self_test::avx512cd, "avx512cd"}, {self_test::avx512vbmi, "avx512vbmi"},
  };
  int ran = 0;
  for (const auto& [test, flag] : tests) {
    // A test whose instruction is missing would end in a fault rather than a pass, so its row is
    // skipped.
    if (!flags.count(flag)) continue;
    SCOPED_TRACE(flag);
    EXPECT_EQ(processor_probe().run(test), test_outcome::pass);
    ++ran;
  }
  // Without this the test would succeed with nothing checked if the flags could not be read.
  EXPECT_GT(ran, 0);
}

TEST(CpuFeatures, MissingInstructionsFaultUnderTheGuard) {
  const auto flags = proc_cpuinfo_flags();
  cpu_info info{};
  qel::root::detect_cpu_features(&info);
  const std::string vendor = info.vendor;
  // On these vendors the PadLock instructions may execute, so a fault cannot be expected.
  if (vendor == "CentaurHauls" || vendor == "  Shanghai  ") GTEST_SKIP() << "PadLock may exist here";
  for (const self_test test :
       {self_test::padlock_hash_final, self_test::padlock_hash_multiblock, self_test::padlock_xstore}) {
    SCOPED_TRACE(static_cast<int>(test));
    // An illegal instruction has to come back as the outcome fault; without a working guard the
    // signal would end the test process.
    EXPECT_EQ(processor_probe().run(test), test_outcome::fault);
  }
  if (!flags.count("xop")) {
    EXPECT_EQ(processor_probe().run(self_test::xop), test_outcome::fault);
  }
}

// Known answers of the PadLock hash engine, from the SHA-1 and SHA-256 compression functions
// started from the test's buffer.
TEST(CpuFeatures, PadLockHashKnownAnswers) {
  EXPECT_EQ(self_test_known_answer(self_test::padlock_hash_multiblock), 0xD24451C555BD014Bull);
  EXPECT_EQ(self_test_known_answer(self_test::padlock_hash_final), 0x38ED4FE76EFD4914ull);
}

TEST(CpuFeatures, PopcountWithAndWithoutInstruction) {
  // The word is shared by the whole process, so it is saved here and put back below. The checks in
  // between are EXPECT, which continue after a mismatch, so the restore is still reached.
  const std::uint64_t saved = cpu_feature_word.load();
  const std::uint64_t values[] = {0, ~0ull, 1, 0x8000000000000000ull, 0x0123456789ABCDEFull};
  // Word 0 takes the table path and bit 15 the instruction path; both must agree with the
  // compiler's count, for example 32 for 0x0123456789ABCDEF.
  for (const std::uint64_t word : {std::uint64_t{0}, popcnt}) {
    cpu_feature_word = word;
    for (const std::uint64_t v : values) {
      SCOPED_TRACE(v);
      EXPECT_EQ(popcount64(&v), static_cast<unsigned>(__builtin_popcountll(v)));
    }
  }
  cpu_feature_word = saved;
  // Calls the table version directly at its extremes: eight bytes of eight set bits give 64.
  EXPECT_EQ(popcount64_table(~0ull), 64u);
  EXPECT_EQ(popcount64_table(0), 0u);
}

}  // namespace
}  // namespace qel::root::detail
