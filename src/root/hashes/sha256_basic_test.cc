/*
 * Compares sha256_basic with the system's sha256sum program, feeding the same message in several
 * piece sizes so that buffering faults show up as differing digests.
 */
#include "root/hashes/sha256_basic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "root/strings.h"
#include "sandbox.h"

namespace qel::root::detail {
namespace {

// Empty data skips the loop, so finish then runs with no update before it. chunk must not be zero,
// or the loop would not advance.
std::string digest_hex(const std::string& data, std::size_t chunk) {
  sha256_basic hash;
  for (std::size_t i = 0; i < data.size(); i += chunk) hash.update(data.data() + i, std::min(chunk, data.size() - i));
  const auto digest = hash.finish();
  return to_hex(digest.data(), digest.size());
}

// coreutils' sha256sum over the same bytes.
std::string oracle_hex(const std::string& data) {
  const std::string path = test::write_file(test::sandbox_path("input.bin"), data);
  int status = -1;
  const std::string output = test::run_command("sha256sum '" + path + "'", &status);
  EXPECT_EQ(status, 0);
  return output.substr(0, 64);
}

TEST(Sha256Basic, MatchesSha256sum) {
  std::string pattern;
  // i * 7 alone repeats after 256 bytes; adding i >> 8 makes successive runs of 256 differ, so
  // swapped blocks would change the digest.
  for (int i = 0; i < 5000; ++i) pattern.push_back(static_cast<char>(i * 7 + (i >> 8)));
  struct digest_case {
    const char* name;
    std::string data;
  };
  const std::vector<digest_case> cases = {
      {"empty", ""},
      {"abc", "abc"},
      {"55 bytes: padding fits the block", std::string(55, 'a')},
      {"56 bytes: length needs a second block", std::string(56, 'a')},
      {"63 bytes", std::string(63, 'a')},
      {"64 bytes: one full block", std::string(64, 'a')},
      {"65 bytes", std::string(65, 'a')},
      {"all byte values", pattern},
      {"a million bytes", std::string(1000000, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = oracle_hex(c.data);
    // Pieces of 7 straddle block boundaries, 64 matches a block, and 1 << 20 exceeds the longest
    // message, giving one call.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1} << 20}) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(digest_hex(c.data, chunk), expected);
    }
  }
}

}  // namespace
}  // namespace qel::root::detail
