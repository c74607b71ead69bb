/*
 * Tests the SHA-1 context against fixed digests, against the sha1sum command and by looking at its
 * fields. For the command the message is written to a sandbox file, and the results are compared
 * as lowercase hex text. The generators have fixed seeds, so a failing case can be repeated.
 */
#include "root/hashes/sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "random_bytes.h"
#include "sandbox.h"

namespace qel::root {
namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Room for two hex digits and the terminating null.
  char two[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

// The digest that coreutils computes for the same bytes.
std::string sha1sum_of(const std::string& bytes) {
  const std::string path = test::write_file(test::sandbox_path("message.bin"), bytes);
  int status = 0;
  // Reading from standard input keeps the file's path out of the output, whose first 40 characters
  // are the digest.
  const std::string output = test::run_command("sha1sum < '" + path + "'", &status);
  EXPECT_EQ(status, 0);
  return output.substr(0, 40);
}

using qel::test::random_bytes;

// Feeds the message in pieces of random length (empty pieces included).
std::string digest_in_random_splits(std::mt19937& rng, const std::string& message) {
  sha1_context context;
  sha1_init(context);
  std::size_t offset = 0;
  while (offset < message.size()) {
    // A draw of zero makes no progress and the loop just draws again; a piece of up to 150 bytes
    // can complete several blocks in one call.
    std::uniform_int_distribution<std::size_t> piece(0, std::min<std::size_t>(message.size() - offset, 150));
    const std::size_t size = piece(rng);
    sha1_update(context, message.data() + offset, size);
    offset += size;
  }
  std::array<std::uint8_t, 20> digest;
  sha1_final(digest, context);
  return hex(digest);
}

TEST(Sha1, PublishedVectors) {
  // The third message is 56 bytes long, so the length does not fit behind its marker and the
  // padding needs a second block.
  struct {
    std::string message;
    const char* digest;
  } const cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(hex(sha1_of(c.message.data(), c.message.size())), c.digest);
  }
}

TEST(Sha1, PaddingBoundariesMatchSha1sum) {
  std::mt19937 rng(1106);
  // Sizes on both sides of the points where padding takes another block: 55 and 119 still hold the
  // length in their last block, 56 and 120 do not.
  for (std::size_t size : {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128}) {
    SCOPED_TRACE(size);
    const std::string message = random_bytes(rng, size);
    EXPECT_EQ(hex(sha1_of(message.data(), message.size())), sha1sum_of(message));
  }
}

TEST(Sha1, RandomSizesAndSplitsMatchSha1sum) {
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<std::size_t> sizes(0, 5000);
  for (int round = 0; round < 20; ++round) {
    const std::string message = random_bytes(rng, sizes(rng));
    SCOPED_TRACE(message.size());
    EXPECT_EQ(digest_in_random_splits(rng, message), sha1sum_of(message));
  }
}

TEST(Sha1, ContextFollowsTheByteWiseRules) {
  sha1_context context;
  sha1_init(context);
  // Fed as 63, 1 and 6 bytes, 70 in total, so the length check at the end covers all three calls.
  const std::string message(70, 'x');
  sha1_update(context, message.data(), 63);
  // One byte short of a full block: no transform has run, and the last byte sits in slot 62.
  EXPECT_EQ(context.index, 63);
  EXPECT_EQ(context.block[62], std::uint32_t{'x'});
  sha1_update(context, message.data(), 1);  // the 64th byte completes and processes the block
  EXPECT_EQ(context.index, 0);
  sha1_update(context, message.data(), 6);
  EXPECT_EQ(context.index, 6);
  EXPECT_EQ(context.length_low, 70u * 8);
  EXPECT_EQ(context.length_high, 0u);
}

TEST(Sha1, LengthCarriesIntoTheHighWord) {
  // A message of 2^29 bytes is 2^32 bits: start just below the wrap instead of hashing it.
  sha1_context context;
  sha1_init(context);
  // One more byte adds 8 bits, which takes the low word to exactly 0 and carries 1.
  context.length_low = 0xFFFFFFF8;
  sha1_update(context, "a", 1);
  EXPECT_EQ(context.length_low, 0u);
  EXPECT_EQ(context.length_high, 1u);
}

}  // namespace
}  // namespace qel::root
