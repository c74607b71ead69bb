/*
 * Runs the file object over real sandbox files and compares what it returns with an in-memory copy
 * of the bytes. Most tests build an object with open_on, take a window, seek and read or write
 * through it, and then check counts, status and file contents. Sizes are multiples of one granule
 * plus small remainders, so that windows have to move, overlap and end in a partial block. Fixed
 * seeds make the random data and seeks repeatable. Other tests cover shrunken and empty files,
 * failed mappings, ranges over a parent and closing.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/testing/fault_injection.h"
#include "platform/winerror.h"
#include "root/legacy/block_cache.h"
#include "root/legacy/generic_file.h"
#include "root/legacy/legacy_files.h"
#include "root/legacy/legacy_library.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::root {
namespace {

namespace p = qel::platform;
using qel::test::read_file;
using qel::test::sandbox_path;
using qel::test::write_file;

// One granule of 64 KiB, the unit in which windows are placed.
constexpr std::uint64_t G = 0x10000;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// A file object over a new record of the file, with the window kind and capacity given.
void open_on(CGenericFile& file, const std::string& path, std::uint8_t kind, std::uint64_t capacity, bool writable) {
  // Fills the object's fields directly instead of going through an open call. A failed ASSERT here
  // leaves only this helper, not the calling test.
  FileRecord* record = nullptr;
  const std::uint32_t flags =
      open_flag::read | (writable ? open_flag::write : 0) | open_flag::share_read | open_flag::share_write;
  ASSERT_EQ(OpenFile(qel::root::to_wide(path).c_str(), flags, &record), 0u);
  file.file_record = record;
  file.size = GetFileSize64(record);
  file.window_kind = kind;
  file.window_capacity = capacity;
  file.write_access = writable ? 1 : 0;
  // An access level of 1 gives mapped views full access; with write_access alone they would be
  // copy-on-write and changes would not reach the file.
  file.access_level = writable ? 1 : 0;
}

// Random seeks and reads compared with the file's bytes.
void expect_reads_agree(CGenericFile& file, const std::string& bytes, unsigned seed) {
  std::mt19937_64 random(seed);
  // Reads can be almost three granules long, more than the two-granule windows hold, so a single
  // read has to cross windows.
  std::vector<std::uint8_t> out(3 * G);
  for (int step = 0; step < 200; ++step) {
    SCOPED_TRACE(step);
    // Offsets go up to 9 bytes past the end. A read exactly at the end succeeds with 0 bytes,
    // while one beyond it fails with count 0.
    const std::uint64_t at = random() % (bytes.size() + 10);
    std::uint64_t count = random() % (3 * G);
    ASSERT_TRUE(file.Seek(static_cast<std::int64_t>(at)));
    const bool past = at > bytes.size();
    ASSERT_EQ(file.Read(out.data(), count), !past) << file.status;
    const std::uint64_t expected = past ? 0 : std::min<std::uint64_t>(count, bytes.size() - at);
    ASSERT_EQ(count, expected);
    ASSERT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count)),
              bytes.substr(past ? 0 : at, count));
  }
}

// One way of reading the same file. With windowed false no lock is taken, so reads go straight to
// the record whatever the kind.
struct mode_case {
  const char* name;
  std::uint8_t kind;
  std::uint64_t capacity;
  bool cache;
  bool windowed;
};

TEST(GenericFileWindow, ReadsAgreeWithTheFileInEveryMode) {
  // Five granules and 123 bytes: a two-granule window must move, and the last block is partial.
  const std::string bytes = random_bytes(5 * G + 123, 1);
  const std::string path = write_file(sandbox_path("data.bin"), bytes);
  const mode_case cases[] = {
      {"no window: plain record reads", window_kind::mapped, 2 * G, false, false},
      {"mapped, one view over the file", window_kind::mapped, default_window_capacity(), false, true},
      {"mapped, two granules", window_kind::mapped, 2 * G, false, true},
      {"allocated, two granules", window_kind::allocated, 2 * G, false, true},
      {"allocated through a block cache", window_kind::allocated, 2 * G, true, true},
      {"whole file", window_kind::whole_file, 2 * G, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CGenericFile file;
    open_on(file, path, c.kind, c.capacity, false);
    if (c.cache) file.block_cache = std::make_unique<CBlockCache>(G, 16 * G);
    if (c.windowed) {
      ASSERT_EQ(file.AcquireWindow(), 0u);
    }
    expect_reads_agree(file, bytes, 2);
    // Shows that the reads really went through the cache; the byte comparison alone would pass
    // without it.
    if (c.cache) {
      EXPECT_GT(file.block_cache->cached_bytes(), 0u);
    }
    if (c.windowed) {
      EXPECT_EQ(file.ReleaseWindow(), 0u);
    }
    // No buffer may remain once the window is released, nor appear when none was taken.
    EXPECT_TRUE(file.buffer == nullptr);
  }
}

TEST(GenericFileWindow, WritesReachTheFileAndTheWindow) {
  for (std::uint8_t kind : {window_kind::mapped, window_kind::allocated, window_kind::whole_file}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::string bytes = random_bytes(4 * G, 3);
    const std::string path = write_file(sandbox_path("data.bin"), bytes);
    CGenericFile file;
    open_on(file, path, kind, 2 * G, true);
    if (kind == window_kind::allocated) file.block_cache = std::make_unique<CBlockCache>(G, 16 * G);
    ASSERT_EQ(file.AcquireWindow(), 0u);
    // Three granules from the middle of the first one end at 3.5 granules, so the write starts and
    // ends inside blocks and outgrows one two-granule window.
    const std::string written = random_bytes(3 * G, 4);
    ASSERT_TRUE(file.Seek(G / 2));
    std::uint64_t count = written.size();
    ASSERT_TRUE(file.Write(written.data(), count)) << file.status;
    EXPECT_EQ(count, written.size());
    bytes.replace(G / 2, written.size(), written);
    expect_reads_agree(file, bytes, 5);
    // Only one byte is left before the end. With a window held a write cannot grow the file, so
    // the 2-byte write is refused whole and count becomes 0.
    ASSERT_TRUE(file.Seek(4 * G - 1));
    count = 2;
    EXPECT_FALSE(file.Write(written.data(), count));
    EXPECT_EQ(file.status, p::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(count, 0u);
    file.Close();
    // Compared only after Close, by which time the changes of every window kind must be in the
    // file.
    EXPECT_EQ(read_file(path), bytes);
  }
}

TEST(GenericFileWindow, MappedPageOfAShrunkFileIsAReadFault) {
  const std::string path = write_file(sandbox_path("shrinks.bin"), random_bytes(3 * G, 10));
  CGenericFile file;
  // Four granules of capacity cover the three-granule file, so one view spans it and no remapping
  // happens after the truncation.
  open_on(file, path, window_kind::mapped, 4 * G, false);
  ASSERT_EQ(file.AcquireWindow(), 0u);
  // Pages beyond the first granule stay mapped but have no file behind them, so touching them
  // faults inside guarded_copy.
  ASSERT_EQ(::truncate(path.c_str(), G), 0);
  std::vector<std::uint8_t> out(3 * G);
  std::uint64_t count = out.size();
  EXPECT_FALSE(file.Read(out.data(), count));
  EXPECT_EQ(file.status, p::ERROR_READ_FAULT);
  EXPECT_EQ(count, 0u);  // one copy step of the whole window faulted
}

TEST(GenericFileWindow, PlainRecordWritesGrowTheFile) {
  const std::string path = write_file(sandbox_path("grow.bin"), "0123456789");
  CGenericFile file;
  // No window is acquired here, so the write may extend the file: 5 bytes from offset 8 take it
  // from 10 to 13.
  open_on(file, path, window_kind::mapped, 2 * G, true);
  ASSERT_TRUE(file.Seek(8));
  std::uint64_t count = 5;
  ASSERT_TRUE(file.Write("abcde", count));
  EXPECT_EQ(file.size, 13u);
  EXPECT_EQ(file.position, 13u);
  file.Close();
  EXPECT_EQ(read_file(path), "01234567abcde");
}

TEST(GenericFileWindow, EmptyFileIsAWholeFileWindow) {
  const std::string path = write_file(sandbox_path("empty.bin"), "");
  CGenericFile file;
  open_on(file, path, window_kind::mapped, 2 * G, false);
  ASSERT_EQ(file.AcquireWindow(), 0u);
  // A mapped window was requested; set_up_once changes the kind because the size is 0.
  EXPECT_EQ(file.window_kind, window_kind::whole_file);
  char byte;
  std::uint64_t count = 1;
  EXPECT_TRUE(file.Read(&byte, count));
  EXPECT_EQ(count, 0u);
}

TEST(GenericFileWindow, FailedMappingFallsBackWithinTheBudget) {
  const std::string bytes = random_bytes(3 * G + 5, 6);
  const std::string path = write_file(sandbox_path("data.bin"), bytes);
  p::testing::failure_scope scope;
  p::testing::inject_failure("MapViewOfFile", p::ERROR_NOT_ENOUGH_MEMORY, -1, "data.bin");
  {
    CGenericFile file;
    // One granule above the budget is enough for set_up_window to retry with an allocated window
    // cut to the budget.
    open_on(file, path, window_kind::mapped, window_budget() + G, false);
    ASSERT_EQ(file.AcquireWindow(), 0u);
    EXPECT_EQ(file.window_kind, window_kind::allocated);
    EXPECT_EQ(file.window_capacity, window_budget());
    expect_reads_agree(file, bytes, 7);
  }
  CGenericFile file;
  // At exactly the budget there is no retry, so the mapping error comes back and no lock is kept.
  open_on(file, path, window_kind::mapped, window_budget(), false);
  EXPECT_EQ(file.AcquireWindow(), p::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(file.window_locks, 0u);
}

TEST(GenericFileWindow, RangeOverAFile) {
  const std::string bytes = random_bytes(4 * G, 8);
  const std::string path = write_file(sandbox_path("data.bin"), bytes);
  // The range is declared last and therefore destroyed first, while its parent still exists.
  CGenericFile parent, range;
  open_on(parent, path, window_kind::allocated, 2 * G, false);
  range.parent = &parent;
  // The odd 7 bytes keep the range's offsets from lining up with the parent's blocks.
  range.parent_offset = G + 7;
  range.size = 2 * G;
  ASSERT_EQ(range.AcquireWindow(), 0u);
  EXPECT_EQ(parent.window_locks, 1u);
  expect_reads_agree(range, bytes.substr(G + 7, 2 * G), 9);
  range.write_access = 1;
  range.Close();
  // The parent link and the write flag are set again after Close, before the range is reopened.
  range.parent = &parent;
  range.write_access = 1;
  ASSERT_EQ(range.AcquireWindow(), 0u);  // the file parent's window is upgraded
  // The parent was opened with write_access 0, so 1 here proves that the range's request reached
  // it.
  EXPECT_EQ(parent.write_access, 1);
}

TEST(GenericFileWindow, CloseFinishesTheFileAndLeavesRecordsItDoesNotOwn) {
  const std::string path = write_file(sandbox_path("kept.bin"), "data");
  CGenericFile file;
  open_on(file, path, window_kind::allocated, 2 * G, false);
  FileRecord* const record = file.file_record;
  // Close must then leave the record open, which is why the test reads from it afterwards and
  // closes it itself.
  file.record_not_owned = true;
  // Marking for deletion needs the native set-information call, absent here: the action is
  // dropped and the file stays.
  file.pending_file_action = -2;
  EXPECT_EQ(file.Close(), 0u);
  EXPECT_EQ(file.pending_file_action, 0);
  EXPECT_TRUE(file.file_record == nullptr);
  char byte = 0;
  std::uint64_t done = 0;
  EXPECT_EQ(ReadAt(record, 0, &byte, 1, &done), 0u);  // still open
  EXPECT_EQ(byte, 'd');
  CloseFileRecord(record);
}

}  // namespace
}  // namespace qel::root
