/*
 * Checks md5 against fixed digests and against the md5sum command, with the same data hashed both
 * in one call and in random pieces.
 */
#include "root/hashes/md5.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "root/strings.h"
#include "sandbox.h"

namespace qel::root {
namespace {

std::string md5_hex(const std::string& data, std::mt19937* rng = nullptr) {
  md5 context;
  md5::init(context);
  std::size_t done = 0;
  while (done < data.size()) {
    // Random pieces are 0 to 199 bytes, so some calls may add nothing and others span several
    // blocks; without a generator one call takes everything.
    const std::size_t take = rng ? std::min<std::size_t>(data.size() - done, (*rng)() % 200) : data.size();
    md5::update(context, data.data() + done, take);
    done += take;
  }
  std::uint8_t digest[16];
  md5::final(context, digest);
  return to_hex(digest, sizeof digest);
}

TEST(Md5, PublishedVectors) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, MatchesMd5sumAcrossSizesAndSplits) {
  std::mt19937 rng(11);
  // 55 bytes leave room for the marker and the length in one block; 56 and 63 force a second.
  for (std::size_t size : {0, 55, 56, 63, 64, 65, 1000, 4096, 100001}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const std::string path = qel::test::write_file(qel::test::sandbox_path("m.bin"), data);
    const std::string expected = qel::test::run_command("md5sum " + path).substr(0, 32);
    EXPECT_EQ(md5_hex(data), expected);
    EXPECT_EQ(md5_hex(data, &rng), expected);
  }
}

}  // namespace
}  // namespace qel::root
