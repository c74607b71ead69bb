#include "root/legacy/block_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace qel::root {
namespace {

constexpr std::uint64_t kBlock = 16;

// A file of 100 bytes (i * 3) that records every request made to it.
struct fake_file {
  // Patching these bytes after a read separates the file's contents from what the cache still
  // holds.
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> requests;
  std::uint32_t error = 0;
  fake_file() : bytes(100) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 3);
  }
  // The callback captures this, so the fake_file has to stay in place while a reader made from it
  // is in use.
  CBlockCache::file_reader reader() {
    return [this](std::uint64_t position, std::uint8_t* out, std::uint64_t count, std::uint64_t* done) {
      requests.emplace_back(position, count);
      *done = position >= bytes.size() ? 0 : std::min<std::uint64_t>(count, bytes.size() - position);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(position), *done, out);
      // The bytes and the count are delivered even when error is set, so a caller must go by the
      // returned code and not by *done.
      return error;
    };
  }
  // Positions past the 100 bytes stay zero: expected(96, 16) is four file bytes followed by twelve
  // zeros.
  std::vector<std::uint8_t> expected(std::uint64_t position, std::uint64_t count) const {
    std::vector<std::uint8_t> out(count, 0);
    for (std::uint64_t i = 0; i < count && position + i < bytes.size(); ++i) out[i] = bytes[position + i];
    return out;
  }
};

// Reports exactly the thresholds. With plentiful() one above them, the pair pins the limit itself
// as still scarce.
bool scarce(platform::MEMORYSTATUSEX* status) {
  status->ullAvailPhys = CBlockCache::plentiful_physical;
  status->ullAvailVirtual = CBlockCache::plentiful_virtual;
  return true;
}
bool plentiful(platform::MEMORYSTATUSEX* status) {
  status->ullAvailPhys = CBlockCache::plentiful_physical + 1;
  status->ullAvailVirtual = CBlockCache::plentiful_virtual + 1;
  return true;
}

using requests = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(BlockCache, ServesCachedBlocksAndReadsMissingRunsInOneRequest) {
  // The same requests and totals must come out with no slots and with eight.
  for (std::size_t slots : {std::size_t{0}, std::size_t{8}}) {
    SCOPED_TRACE(slots);
    fake_file file;
    CBlockCache cache(kBlock, 1 << 20, slots, scarce);
    std::vector<std::uint8_t> out(5 * kBlock);
    // Caches blocks 1 and 2, which leaves a gap on both sides for the five-block read that
    // follows.
    ASSERT_EQ(cache.Read(16, out.data(), 2 * kBlock, file.reader()), 0u);
    ASSERT_EQ(cache.Read(0, out.data(), 5 * kBlock, file.reader()), 0u);
    EXPECT_EQ(out, file.expected(0, 5 * kBlock));
    // Blocks 1 and 2 are not fetched again; block 0 is one request, and the neighbours 3 and 4 are
    // joined into one of 32 bytes.
    EXPECT_EQ(file.requests, (requests{{16, 32}, {0, 16}, {48, 32}}));
    ASSERT_EQ(cache.Read(96, out.data(), kBlock, file.reader()), 0u);  // past the end: zeros
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + kBlock), file.expected(96, kBlock));
    // Blocks 0 to 4 and block 6 are held; the partly filled last one counts as a full 16 bytes.
    EXPECT_EQ(cache.cached_bytes(), 6 * kBlock);
    // Counts the three Read calls, not the four requests they caused.
    EXPECT_EQ(cache.read_counter(), 3u);
  }
}

TEST(BlockCache, UnalignedRequestsFailuresAndFrozenCachesAddNothing) {
  fake_file file;
  CBlockCache cache(kBlock, 1 << 20, 0, scarce);
  std::vector<std::uint8_t> out(kBlock);
  ASSERT_EQ(cache.Read(5, out.data(), kBlock, file.reader()), 0u);
  EXPECT_EQ(out, file.expected(5, kBlock));
  // The fake still hands over the bytes with this code, so the zero cached bytes below show that
  // the code alone keeps them out.
  file.error = 30;
  EXPECT_EQ(cache.Read(0, out.data(), kBlock, file.reader()), 30u);
  file.error = 0;
  cache.frozen = true;
  ASSERT_EQ(cache.Read(0, out.data(), kBlock, file.reader()), 0u);
  EXPECT_EQ(cache.cached_bytes(), 0u);
  // One request for each Read: the unaligned one, the failed one and the frozen one all went to
  // the file.
  EXPECT_EQ(file.requests.size(), 3u);
}

TEST(BlockCache, TrimsTheLeastRecentlyUsedBlocksWhenMemoryIsScarce) {
  fake_file file;
  CBlockCache cache(kBlock, 2 * kBlock, 0, scarce);
  std::vector<std::uint8_t> out(kBlock);
  // The second use of block 0 makes block 1 the oldest, so bringing in block 2 over a two-block
  // budget pushes out block 1.
  for (std::uint64_t block : {0, 1, 0, 2}) cache.Read(block * kBlock, out.data(), kBlock, file.reader());
  EXPECT_TRUE(cache.contains(0) && cache.contains(2 * kBlock));
  EXPECT_FALSE(cache.contains(kBlock));
  EXPECT_EQ(cache.budget(), 2 * kBlock);
}

TEST(BlockCache, EdgeSlotsCountTwoMoreUses) {
  fake_file file;
  CBlockCache cache(kBlock, 2 * kBlock, 4, scarce);
  std::vector<std::uint8_t> out(3 * kBlock);
  // Three blocks meet a budget of two. Age cannot break the tie, so the extra weight of the edges
  // decides and the middle block goes.
  cache.Read(0, out.data(), 3 * kBlock, file.reader());  // one run: equal last use
  EXPECT_TRUE(cache.contains(0));
  EXPECT_FALSE(cache.contains(kBlock));
  EXPECT_TRUE(cache.contains(2 * kBlock));
}

TEST(BlockCache, BudgetGrowsWhenMemoryIsPlentiful) {
  fake_file file;
  CBlockCache cache(kBlock, kBlock, 0, plentiful);
  std::vector<std::uint8_t> out(3 * kBlock);
  cache.Read(0, out.data(), 3 * kBlock, file.reader());
  EXPECT_EQ(cache.cached_bytes(), 3 * kBlock);
  // Three blocks exceed the one-block budget, yet a single step is added and nothing is trimmed.
  EXPECT_EQ(cache.budget(), kBlock + CBlockCache::budget_step);
}

TEST(BlockCache, UpdateChangesEveryOverlappedBlock) {
  fake_file file;
  CBlockCache cache(kBlock, 1 << 20, 0, scarce);
  std::vector<std::uint8_t> out(4 * kBlock);
  cache.Read(0, out.data(), kBlock, file.reader());
  cache.Read(2 * kBlock, out.data(), kBlock, file.reader());
  const std::vector<std::uint8_t> written(30, 0xEE);
  cache.Update(10, written.data(), written.size());  // 10..39: blocks 0, 1 (not cached), 2
  // The file gets the same change, so expected() describes the new contents whether a block comes
  // from the cache or from the file.
  std::copy(written.begin(), written.end(), file.bytes.begin() + 10);
  file.requests.clear();
  cache.Read(0, out.data(), 4 * kBlock, file.reader());
  EXPECT_EQ(out, file.expected(0, 4 * kBlock));
  // Only blocks 1 and 3 are fetched, so the new bytes in blocks 0 (10..15) and 2 (32..39) must
  // have come from the cache.
  EXPECT_EQ(file.requests, (requests{{16, 16}, {48, 16}}));
}

}  // namespace
}  // namespace qel::root
