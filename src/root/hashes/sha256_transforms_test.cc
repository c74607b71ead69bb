/*
 * Checks the SHA-256 compression functions in two steps. The generic one is held against words of
 * the published digest of "abc"; each other variant the processor can run is then held against the
 * generic one, from the same random state and blocks. The first step matters because the second
 * only shows that two functions agree. Variants the processor cannot run are skipped without a
 * message, so a pass says nothing about them.
 */
#include "root/hashes/sha256_transforms.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "root/hashes/sha256_basic.h"
#include "root/hashes/testing/processor_extensions.h"

namespace qel::root::detail {
namespace {

struct variant {
  const char* name;
  sha256_transform_fn* fn;
  bool supported;
};

// The avx2 entry also asks for bmi2 because RORX, which its rotations use, is a BMI2 instruction.
std::vector<variant> variants() {
  __builtin_cpu_init();
  return {
      {"ssse3", sha256_blocks_ssse3, static_cast<bool>(__builtin_cpu_supports("ssse3"))},
      {"avx", sha256_blocks_avx, static_cast<bool>(__builtin_cpu_supports("avx"))},
      {"avx2", sha256_blocks_avx2,
       __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")},
      {"shaext", sha256_blocks_shaext,
       testing::processor_has_sha() && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3")},
  };
}

// Blocks placed at the very end of a heap allocation, so that a read past them is caught by
// AddressSanitizer.
std::unique_ptr<std::uint8_t[]> random_blocks(std::mt19937& rng, std::size_t blocks) {
  auto data = std::make_unique<std::uint8_t[]>(blocks * 64);
  for (std::size_t i = 0; i < blocks * 64; ++i) data[i] = static_cast<std::uint8_t>(rng());
  return data;
}

TEST(Sha256Transforms, GenericMatchesIndependentDigest) {
  // One padded block of "abc" (FIPS 180-4's example).
  std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
  // SHA-256 padding ends with the message length in bits as a big-endian 64-bit number: 3 bytes
  // are 24 bits, so only the last byte is nonzero.
  block[63] = 24;
  std::uint32_t state[8];
  std::memcpy(state, sha256_initial_state, sizeof state);
  sha256_blocks_generic(state, block, 1);
  EXPECT_EQ(state[0], 0xba7816bfu);
  EXPECT_EQ(state[7], 0xf20015adu);
}

TEST(Sha256Transforms, EveryVariantEqualsGeneric) {
  std::mt19937 rng(7);
  std::vector<std::size_t> counts;
  // Small counts cover odd and even numbers, which matters to a variant that takes blocks in
  // pairs; 3001 adds a long odd run.
  for (std::size_t n = 1; n <= 64; ++n) counts.push_back(n);
  counts.push_back(3001);
  for (const auto& v : variants()) {
    if (!v.supported) continue;
    for (std::size_t blocks : counts) {
      SCOPED_TRACE(std::string(v.name) + " blocks=" + std::to_string(blocks));
      const auto data = random_blocks(rng, blocks);
      std::uint32_t expected[8], actual[8];
      for (int i = 0; i < 8; ++i) expected[i] = actual[i] = static_cast<std::uint32_t>(rng());
      sha256_blocks_generic(expected, data.get(), blocks);
      v.fn(actual, data.get(), blocks);
      ASSERT_EQ(0, std::memcmp(expected, actual, sizeof actual));
    }
  }
}

}  // namespace
}  // namespace qel::root::detail
