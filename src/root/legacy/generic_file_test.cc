/*
 * Exercises the file object without touching a disk: memory stores, ranges of such a store and
 * views backed by a function. Tests set up ranges and views by assigning public fields, just as
 * callers do, then check the returned result together with status, byte count and position. Memory
 * behaviour is covered by a table of edge cases and by a random run against a plain array. The
 * range tests share a fixture in which one object reads a slice of another, so they also watch how
 * the parent's position and locks move.
 */
#include "root/legacy/generic_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/winerror.h"

namespace qel::root {
namespace {

namespace p = qel::platform;

// Steps of 7 modulo 256 repeat only after 256 bytes, so data read from a slightly wrong offset
// does not match.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

TEST(GenericFile, NewObjectIsZeroButForCapacityAndOpenLimit) {
  CGenericFile file;
  EXPECT_TRUE(file.name.empty());
  EXPECT_EQ(file.window_capacity, 0x17700000u);
  EXPECT_EQ(file.open_limit, 0xFFFFFFFFu);
  // OR-ing the fields checks them together: the result is zero only if each one is.
  EXPECT_EQ(file.position | file.size | file.window_start | file.window_length | file.parent_offset, 0u);
  EXPECT_EQ(file.status | file.window_locks, 0u);
  EXPECT_FALSE(file.in_memory || file.keep_backing || file.record_not_owned);
  EXPECT_EQ(file.access_level | file.write_access | file.pending_file_action, 0);
  EXPECT_EQ(file.buffer_owner_mark | file.window_kind | file.open_option, 0);
  EXPECT_TRUE(file.buffer == nullptr && file.file_record == nullptr && file.parent == nullptr);
  EXPECT_TRUE(file.read_hook == nullptr && file.read_function == nullptr && !file.block_cache && !file.extra_block);
}

TEST(GenericFile, OpenMemoryGivesAZeroFilledStoreOfItsCapacity) {
  CGenericFile file;
  ASSERT_EQ(file.OpenMemory(), 0u);
  EXPECT_TRUE(file.in_memory);
  EXPECT_EQ(file.access_level, 1);
  EXPECT_EQ(file.write_access, 1);
  EXPECT_EQ(file.buffer_owner_mark, 255);
  EXPECT_EQ(file.open_limit, 128u);
  EXPECT_EQ(file.size, 65536u);
  EXPECT_EQ(file.window_length, 65536u);
  EXPECT_EQ(file.window_capacity, 65536u);
  const auto written = pattern(100, 1);
  std::uint64_t count = written.size();
  ASSERT_TRUE(file.Write(written.data(), count));
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(file.position, 100u);
  ASSERT_TRUE(file.Seek(0));
  // The 0xAA filler shows that the zeros checked below were really copied from the store.
  std::vector<std::uint8_t> read(256, 0xAA);
  count = read.size();
  ASSERT_TRUE(file.Read(read.data(), count));
  EXPECT_EQ(count, 256u);
  EXPECT_TRUE(std::equal(written.begin(), written.end(), read.begin()));
  // The store hands out its whole capacity, so the 156 bytes after the 100 written read as zeros,
  // not as an end of file.
  EXPECT_EQ(std::vector<std::uint8_t>(read.begin() + 100, read.end()), std::vector<std::uint8_t>(156, 0));
}

enum class op { seek, seek_existing, read, write };

// One operation on a fresh memory store and the state it must leave behind. Seeks move no bytes,
// so their count is 0.
struct edge_case {
  const char* name;
  std::int64_t start;  // position before the operation (set through Seek)
  op operation;
  std::int64_t argument;  // the position for seeks, the count for reads and writes
  // Zero also means that the operation must return true.
  std::uint32_t status;
  std::uint64_t count;  // bytes moved
  // The position afterwards; failed operations leave it at start.
  std::uint64_t position;
};

TEST(GenericFile, MemoryEdgeCases) {
  // The size equals the capacity, 65536. A write that does not fit moves nothing, while a read
  // across the end is cut short: from 65530, 10 bytes asked give 6. A read at the size succeeds
  // with 0 bytes, and one byte further it is an error.
  const edge_case cases[] = {
      {"write at the capacity", 65536, op::write, 1, p::ERROR_INVALID_PARAMETER, 0, 65536},
      {"write across the capacity", 65535, op::write, 2, p::ERROR_INVALID_PARAMETER, 0, 65535},
      {"write beyond the capacity", 70000, op::write, 1, p::ERROR_INVALID_PARAMETER, 0, 70000},
      {"write of the last byte", 65535, op::write, 1, 0, 1, 65536},
      {"write of the whole capacity", 0, op::write, 65536, 0, 65536, 65536},
      {"empty write at the capacity", 65536, op::write, 0, 0, 0, 65536},
      {"read beyond the size", 65537, op::read, 1, p::ERROR_HANDLE_EOF, 0, 65537},
      {"read at the size", 65536, op::read, 1, 0, 0, 65536},
      {"read across the size", 65530, op::read, 10, 0, 6, 65536},
      {"seek before the start", 10, op::seek, -1, p::ERROR_NEGATIVE_SEEK, 0, 10},
      {"seek beyond the size", 10, op::seek, 70000, 0, 0, 70000},
      {"seek to an existing byte", 10, op::seek_existing, 65535, 0, 0, 65535},
      {"seek to the size, existing only", 10, op::seek_existing, 65536, p::ERROR_SEEK_ON_DEVICE, 0, 10},
      {"seek before the start, existing only", 10, op::seek_existing, -5, p::ERROR_NEGATIVE_SEEK, 0, 10},
  };
  // Larger than the largest count in the table, and reused as source and target by all cases.
  std::vector<std::uint8_t> data(70000, 0x5A);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CGenericFile file;
    ASSERT_EQ(file.OpenMemory(), 0u);
    // Works for starts beyond the size too, since Seek sets no upper limit.
    ASSERT_TRUE(file.Seek(c.start));
    // A negative seek argument wraps here, which does no harm because the seek cases reset count
    // to 0.
    std::uint64_t count = static_cast<std::uint64_t>(c.argument);
    bool ok = false;
    switch (c.operation) {
      case op::seek:
        ok = file.Seek(c.argument);
        count = 0;
        break;
      case op::seek_existing:
        ok = file.SeekExisting(c.argument);
        count = 0;
        break;
      case op::read:
        ok = file.Read(data.data(), count);
        break;
      case op::write:
        ok = file.Write(data.data(), count);
        break;
    }
    EXPECT_EQ(ok, c.status == 0);
    EXPECT_EQ(file.status, c.status);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(file.position, c.position);
  }
}

// Random seeks, reads and writes against a plain array of the same capacity.
TEST(GenericFile, MemoryAgreesWithAnArrayModel) {
  CGenericFile file;
  ASSERT_EQ(file.OpenMemory(), 0u);
  std::vector<std::uint8_t> model(65536, 0);
  std::uint64_t model_position = 0;
  // A fixed seed repeats the same sequence, so a failing step number can be reproduced.
  std::mt19937_64 random(7);
  std::vector<std::uint8_t> bytes(20000);
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    // The range goes beyond 65536, so some seeks land past the end and lead to refused reads and
    // writes.
    const std::uint64_t where = random() % 66000;
    // Stays below the 20000 bytes of the scratch buffer.
    const std::uint64_t count = random() % 20000;
    switch (random() % 3) {
      case 0:
        ASSERT_TRUE(file.Seek(static_cast<std::int64_t>(where)));
        model_position = where;
        break;
      case 1: {
        std::uint64_t moved = count;
        // Writes are all or nothing, so the model changes and advances only when the whole count
        // fits. An empty write past the end does not fit either.
        const bool fits = model_position + count <= model.size();
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        ASSERT_EQ(file.Write(bytes.data(), moved), fits);
        ASSERT_EQ(moved, fits ? count : 0);
        if (fits) std::copy_n(bytes.begin(), count, model.begin() + static_cast<std::ptrdiff_t>(model_position));
        if (fits) model_position += count;
        break;
      }
      default: {
        std::uint64_t moved = count;
        // Strictly greater: a read exactly at the size succeeds with 0 bytes.
        const bool past = model_position > model.size();
        ASSERT_EQ(file.Read(bytes.data(), moved), !past);
        const std::uint64_t expected = past ? 0 : std::min<std::uint64_t>(count, model.size() - model_position);
        ASSERT_EQ(moved, expected);
        // Clamping the model offset keeps the iterator valid when the position is past the end;
        // then no bytes are compared.
        ASSERT_TRUE(std::equal(
            bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(expected),
            model.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(model_position, model.size()))));
        model_position += expected;
      }
    }
    ASSERT_EQ(file.position, model_position);
  }
}

TEST(GenericFile, ReopenAndClose) {
  CGenericFile file;
  ASSERT_EQ(file.OpenMemory(), 0u);
  const auto written = pattern(300, 9);
  std::uint64_t count = written.size();
  ASSERT_TRUE(file.Write(written.data(), count));
  // Held on purpose, so that reopening has a lock to drop.
  ASSERT_EQ(file.AcquireWindow(), 0u);
  EXPECT_EQ(file.window_locks, 1u);
  // Opening again starts over with a fresh, zeroed buffer and drops the window locks.
  ASSERT_EQ(file.OpenMemory(), 0u);
  EXPECT_EQ(file.position, 0u);
  EXPECT_EQ(file.window_locks, 0u);
  EXPECT_EQ(file.open_limit, 128u);
  std::vector<std::uint8_t> read(300, 0xAA);
  count = read.size();
  ASSERT_TRUE(file.Read(read.data(), count));
  // Zeros in place of the pattern written before show that the old contents are gone.
  EXPECT_EQ(read, std::vector<std::uint8_t>(300, 0));
  EXPECT_EQ(file.Close(), 0u);
  EXPECT_TRUE(file.buffer == nullptr);
  count = read.size();
  // Close leaves the position at 300 while the size becomes 0, so without this seek the read would
  // fail as past the end.
  ASSERT_TRUE(file.Seek(0));
  EXPECT_TRUE(file.Read(read.data(), count));
  EXPECT_EQ(count, 0u);
  count = 1;
  // A closed object refuses a write, although the empty read above succeeded.
  EXPECT_FALSE(file.Write(read.data(), count));
}

TEST(GenericFile, WindowLocksOfAMemoryObjectOnlyCount) {
  CGenericFile file;
  ASSERT_EQ(file.OpenMemory(), 0u);
  std::uint8_t* const data = file.buffer;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(file.AcquireWindow(), 0u);
  EXPECT_EQ(file.window_locks, 3u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(file.ReleaseWindow(), 0u);
  EXPECT_EQ(file.window_locks, 0u);
  // The last release must not free a memory buffer, because the store still needs it.
  EXPECT_EQ(file.buffer, data);
  EXPECT_EQ(file.LoadBlock(1234), 0u);
  // There is no parent to take a status from, so the call is refused before the flags matter.
  EXPECT_EQ(file.SyncWithParent(sync_flag::take_parent_status), p::ERROR_INVALID_PARAMETER);
}

// A full memory store as parent and a 500-byte range over its bytes 1000..1499. The write leaves
// the parent at 65536, so a range read works only if it moves the parent itself.
struct range_fixture : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(parent.OpenMemory(), 0u);
    std::uint64_t count = data.size();
    ASSERT_TRUE(parent.Write(data.data(), count));
    // Setting these three fields is all it takes to open a range.
    range.parent = &parent;
    range.parent_offset = 1000;
    range.size = 500;
  }
  std::vector<std::uint8_t> data = pattern(65536, 3);
  // Members are destroyed in reverse order, so the range goes first and can still release its
  // locks on the parent.
  CGenericFile parent, range;
};

using GenericFileRange = range_fixture;

TEST_F(GenericFileRange, ReadsItsPartOfTheParent) {
  std::vector<std::uint8_t> read(600);
  std::uint64_t count = 100;
  ASSERT_TRUE(range.Seek(20));
  // Seeking the range moves the parent at once: 1000 + 20.
  EXPECT_EQ(parent.position, 1020u);
  ASSERT_TRUE(range.Read(read.data(), count));
  EXPECT_EQ(count, 100u);
  EXPECT_TRUE(std::equal(read.begin(), read.begin() + 100, data.begin() + 1020));
  EXPECT_EQ(range.position, 120u);
  count = 600;
  ASSERT_TRUE(range.Read(read.data(), count));
  // The range was at 120, so 500 - 120 = 380 bytes are left of the 600 asked for, although the
  // parent has more.
  EXPECT_EQ(count, 380u);
  EXPECT_TRUE(std::equal(read.begin(), read.begin() + 380, data.begin() + 1120));
  // The range took over the parent's window, cut to its own bytes.
  EXPECT_EQ(range.buffer, parent.buffer + 1000);
  EXPECT_EQ(range.window_start, 0u);
  EXPECT_EQ(range.window_length, 500u);
  count = 1;
  EXPECT_FALSE(range.Write(read.data(), count));
  EXPECT_EQ(range.status, p::ERROR_CALL_NOT_IMPLEMENTED);
  // One past the size can be sought but not read; at 500 the read would succeed with 0 bytes.
  ASSERT_TRUE(range.Seek(501));
  count = 1;
  EXPECT_FALSE(range.Read(read.data(), count));
  EXPECT_EQ(range.status, p::ERROR_HANDLE_EOF);
}

TEST_F(GenericFileRange, WindowsAndSynchronisation) {
  ASSERT_EQ(range.AcquireWindow(), 0u);
  EXPECT_EQ(parent.window_locks, 1u);
  EXPECT_EQ(range.window_locks, 1u);
  EXPECT_EQ(range.buffer, parent.buffer + 1000);
  // Set directly, not through Seek, so the parent stays behind until the sync moves it.
  range.position = 30;
  EXPECT_EQ(range.SyncWithParent(sync_flag::move_parent), 0u);
  EXPECT_EQ(parent.position, 1030u);
  parent.Seek(1200);
  EXPECT_EQ(range.SyncWithParent(sync_flag::take_parent_position), 0u);
  EXPECT_EQ(range.position, 200u);
  // The failed seek leaves the parent at 1200 and its error in status, which the next sync copies.
  parent.Seek(-1);
  EXPECT_EQ(range.SyncWithParent(sync_flag::take_parent_status), p::ERROR_NEGATIVE_SEEK);
  parent.AcquireWindow();
  // Cleared by hand so that the 2 below can only come from the parent's count: one lock taken
  // through the range and one taken directly.
  range.window_locks = 0;
  EXPECT_EQ(range.SyncWithParent(sync_flag::take_parent_window | sync_flag::with_locks_and_access), 0u);
  EXPECT_EQ(range.window_locks, 2u);
  EXPECT_EQ(range.write_access, 1);
  range.position = 500;
  // 500 is the end of the range, but the existence check is made against the parent, where 1500 is
  // well inside 65536.
  EXPECT_EQ(range.SyncWithParent(sync_flag::move_parent_existing | sync_flag::take_parent_status), 0u);
  EXPECT_EQ(parent.position, 1500u);
  range.Close();
  // The range had taken over both locks, so closing it gives both back.
  EXPECT_EQ(parent.window_locks, 0u);
  EXPECT_TRUE(range.parent == nullptr && range.buffer == nullptr);
  EXPECT_EQ(parent.buffer_owner_mark, 255);  // the parent keeps its buffer
}

TEST_F(GenericFileRange, WritableRangeOverAReadOnlyMemoryParent) {
  // A memory parent has no file to reopen for writing, so a writable range over it cannot be
  // locked.
  parent.write_access = 0;
  range.write_access = 1;
  EXPECT_EQ(range.AcquireWindow(), p::ERROR_FILE_READ_ONLY);
  // The refusal comes before the parent is locked.
  EXPECT_EQ(parent.window_locks, 0u);
  range.write_access = 0;
  // A range that does not ask for write access can lock the same parent.
  EXPECT_EQ(range.AcquireWindow(), 0u);
}

// Keeps the arguments of the last call and the number of calls, so a test can tell whether the
// function ran at all.
struct callback_log {
  std::uint64_t position = 0, count = 0;
  int calls = 0;
};

// Each byte is the low eight bits of its position, so the data shows where it was read from.
std::uint64_t fill_with_position(void* buffer, std::uint64_t position, std::uint64_t count, std::uint32_t* status,
                                 void* context) {
  auto* log = static_cast<callback_log*>(context);
  log->position = position;
  log->count = count;
  ++log->calls;
  for (std::uint64_t i = 0; i < count; ++i)
    static_cast<std::uint8_t*>(buffer)[i] = static_cast<std::uint8_t>(position + i);
  *status = 0;
  return count;
}

TEST(GenericFileCallback, ReadsThroughTheFunction) {
  callback_log log;
  CGenericFile view;
  // Setting read_function makes the object a callback view; hook_context is then passed to it as
  // the context.
  view.read_function = fill_with_position;
  view.hook_context = &log;
  view.size = 1000;
  ASSERT_TRUE(view.Seek(990));
  std::uint8_t bytes[64];
  std::uint64_t count = sizeof bytes;
  ASSERT_TRUE(view.Read(bytes, count));
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(log.position, 990u);
  // The 64 bytes asked for are cut to the 10 before the end, so the function is not asked for
  // anything past the size.
  EXPECT_EQ(log.count, 10u);
  EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(990));
  EXPECT_EQ(view.position, 1000u);
  count = 1;
  EXPECT_FALSE(view.Read(bytes, count));
  // Exactly at the end a view reports an error, where a memory store would return 0 bytes and
  // succeed.
  EXPECT_EQ(view.status, p::ERROR_SEEK_ON_DEVICE);
  ASSERT_TRUE(view.Seek(1001));
  EXPECT_FALSE(view.Read(bytes, count));
  EXPECT_EQ(view.status, p::ERROR_HANDLE_EOF);
  // Neither read at or past the end reached the function.
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(view.AcquireWindow(), p::ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(view.ReleaseWindow(), p::ERROR_CALL_NOT_IMPLEMENTED);
  count = 1;
  EXPECT_FALSE(view.Write(bytes, count));
  EXPECT_EQ(view.status, p::ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(view.SyncWithParent(0), p::ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(view.SyncWithParent(sync_flag::callback_clear_status), 0u);
  // The view is still at 1001 with size 1000, so the end check replaces the status just cleared.
  EXPECT_EQ(view.SyncWithParent(sync_flag::callback_clear_status | sync_flag::callback_check_end),
            p::ERROR_SEEK_ON_DEVICE);
  view.position = 5;
  EXPECT_EQ(view.SyncWithParent(sync_flag::callback_clear_status | sync_flag::callback_check_end), 0u);
}

struct hook_call {
  std::uint64_t read, asked, position;
  std::uint32_t status;
};

// Records what Read passed to the hook and returns a different count, so a replaced count is easy
// to see.
std::uint64_t halve(void*, std::uint64_t read, std::uint64_t asked, std::uint64_t position, std::uint32_t status,
                    void* context) {
  *static_cast<hook_call*>(context) = {read, asked, position, status};
  return read / 2;
}

TEST(GenericFile, ReadHookReplacesTheCount) {
  CGenericFile file;
  ASSERT_EQ(file.OpenMemory(), 0u);
  hook_call call{};
  file.read_hook = halve;
  file.hook_context = &call;
  ASSERT_TRUE(file.Seek(65500));
  std::uint8_t bytes[100];
  std::uint64_t count = sizeof bytes;
  EXPECT_TRUE(file.Read(bytes, count));
  // 65536 - 65500 leaves 36 bytes, which the hook halves to 18; Read still returns true.
  EXPECT_EQ(count, 18u);
  EXPECT_EQ(call.read, 36u);
  EXPECT_EQ(call.asked, 100u);
  EXPECT_EQ(call.position, 65500u);
  ASSERT_TRUE(file.Seek(70000));
  count = 10;
  EXPECT_FALSE(file.Read(bytes, count));
  // The hook is called for a failed read too and sees its error.
  EXPECT_EQ(call.status, p::ERROR_HANDLE_EOF);
}

}  // namespace
}  // namespace qel::root
