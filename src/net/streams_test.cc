#include "net/streams.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "root/exceptions.h"

namespace qel::net {
namespace {

std::vector<std::uint8_t> ten_bytes() {
  std::vector<std::uint8_t> bytes(10);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  return bytes;
}

// A stream that only implements what the interface requires.
class MinimalStream : public IInputStream {
 public:
  std::uint64_t Size() override { return 0; }
  std::uint64_t Read(std::uint8_t*, std::uint64_t) override { return 0; }
};

TEST(IInputStream, BaseSeekCannotSeek) {
  MinimalStream stream;
  EXPECT_EQ(stream.Seek(0, 0), IInputStream::unknown);
  EXPECT_EQ(stream.Seek(5, 2), ~std::uint64_t{0});
}

TEST(SimpleBufInputStream, ReadsInPiecesUntilZero) {
  SimpleBufInputStream stream(ten_bytes());
  std::uint8_t buffer[4] = {};
  std::vector<std::uint8_t> seen;
  for (std::uint64_t expected : {4, 4, 2, 0}) {
    const std::uint64_t n = stream.Read(buffer, sizeof buffer);
    ASSERT_EQ(n, expected);
    seen.insert(seen.end(), buffer, buffer + n);
    EXPECT_EQ(stream.Size(), 10u) << "the size does not depend on the position";
  }
  EXPECT_EQ(seen, ten_bytes());
}

TEST(SimpleBufInputStream, SeekTargets) {
  struct Case {
    std::uint64_t start;
    std::uint64_t offset;
    std::uint32_t origin;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {3, 0, 2, 10},                     // the end
      {3, 7, 0, 7},                      // from the start
      {3, 2, 1, 5},                      // forward from the position
      {6, ~std::uint64_t{0}, 1, 5},      // one back, by wrap-around
      {0, ~std::uint64_t{4} + 1, 2, 6},  // four before the end: the two's complement of 4
      {5, 10, 0, 10},                    // exactly the size is valid
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start << " offset " << c.offset << " origin " << c.origin);
    SimpleBufInputStream stream(ten_bytes());
    ASSERT_EQ(stream.Seek(c.start, 0), c.start);
    EXPECT_EQ(stream.Seek(c.offset, c.origin), c.expected);
    std::uint8_t byte = 0;
    const std::uint64_t n = stream.Read(&byte, 1);
    if (c.expected == 10) {
      EXPECT_EQ(n, 0u);
    } else {
      EXPECT_EQ(n, 1u);
      EXPECT_EQ(byte, c.expected + 1);
    }
  }
}

// A failed seek throws a framework error without a code; beyond the end it stops at the end,
// with an unknown origin it stays where it was.
TEST(SimpleBufInputStream, FailedSeeks) {
  const struct {
    std::uint64_t offset;
    std::uint32_t origin;
    const char* message;
    std::uint64_t position_after;
  } cases[] = {
      {11, 0, "qel::net::SimpleBufInputStream::Seek: Invalid seek", 10},
      {8, 1, "qel::net::SimpleBufInputStream::Seek: Invalid seek", 10},
      {1, 2, "qel::net::SimpleBufInputStream::Seek: Invalid seek", 10},
      {0, 7, "qel::net::SimpleBufInputStream::Seek: Unknown seek method value", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    SimpleBufInputStream stream(ten_bytes());
    stream.Seek(4, 0);
    try {
      stream.Seek(c.offset, c.origin);
      ADD_FAILURE() << "no exception";
    } catch (const exceptions::error& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.code(), -1);
    }
    EXPECT_EQ(stream.Seek(0, 1), c.position_after);
  }
}

TEST(SimpleBufInputStream, EmptyVectorEndsAtOnce) {
  SimpleBufInputStream stream({});
  std::uint8_t byte = 0;
  EXPECT_EQ(stream.Size(), 0u);
  EXPECT_EQ(stream.Read(&byte, 1), 0u);
  EXPECT_EQ(stream.Seek(0, 2), 0u);
}

}  // namespace
}  // namespace qel::net
