/*
 * Checks the flag translation, the positioned transfers and the path helpers against real files in
 * a test sandbox. Expected results are mostly bare Windows error numbers, as the functions return
 * them. Tests that use a record open it with ASSERT_EQ, since the lines after it dereference the
 * record, and close it before reading the file back through the sandbox helpers. Splitting of
 * large counts is tested on detail::request_sizes alone, so no huge file is needed.
 */
#include "root/legacy/legacy_files.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::root {
namespace {

using namespace open_flag;

std::wstring sandbox_file(const std::string& name) { return to_wide(test::sandbox_path(name)); }

// The expected words are written as literals so that a wrong constant in the translation shows up:
// 0x80000000 and 0x40000000 are generic read and write in the access field, and 0x100000 is
// SYNCHRONIZE, missing only from the overlapped row. In the last field the same high bits mean
// write-through and overlapped.
TEST(LegacyFiles, OpenFlagsToWin32) {
  const struct {
    std::uint32_t flags;
    std::uint32_t code;
    win32_open expected;
  } cases[] = {
      {read | share_read, 0, {0x80000000 | 0x100000, 0, platform::FILE_SHARE_READ, platform::OPEN_EXISTING, 0}},
      {write | create, 0, {0x40000000 | 0x100000, 0, 0, platform::CREATE_ALWAYS, 0}},
      {write | create | open_always | overlapped, 0, {0x40000000, 0, 0, platform::CREATE_NEW, 0x40000000}},
      {read | open_always | share_write | share_delete,
       0,
       {0x80000000 | 0x100000, 0, platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE, platform::OPEN_ALWAYS, 0}},
      {read | write_attributes_or_less,
       0,
       {0x80000000 | 0x100000 | 0x100, 0x80000000 | 0x100000, 0, platform::OPEN_EXISTING, 0}},
      {read | temporary | delete_on_close,
       0,
       {0x80000000 | 0x100000, 0, 0, platform::OPEN_EXISTING, 0x100 | 0x2000 | 0x04000000}},
      {read | sequential_scan | backup,
       0,
       {0x80000000 | 0x100000, 0, 0, platform::OPEN_EXISTING, 0x08000000 | 0x02000000}},
      {read | random_access | reparse_point,
       0,
       {0x80000000 | 0x100000, 0, 0, platform::OPEN_EXISTING, 0x10000000 | 0x00200000}},
      {read | write_through | directory,
       0,
       {0x80000000 | 0x100000, 0, 0, platform::OPEN_EXISTING, 0x80000000 | 0x02000000}},
      {read | 0x200000, 120, {}},
      {read | 0x1000000, 87, {}},
      {read | 0x3000000, 87, {}},
  };
  for (const auto& c : cases) {
    // Names the failing row by its flag word, in hexadecimal like the flag definitions.
    SCOPED_TRACE(::testing::Message() << std::hex << c.flags);
    win32_open open{};
    ASSERT_EQ(win32_open_of(c.flags, &open), c.code);
    // Error rows stop here, because the translation promises no output for them.
    if (c.code != 0) continue;
    EXPECT_EQ(open.access, c.expected.access);
    EXPECT_EQ(open.fallback_access, c.expected.fallback_access);
    EXPECT_EQ(open.share, c.expected.share);
    EXPECT_EQ(open.disposition, c.expected.disposition);
    EXPECT_EQ(open.flags_and_attributes, c.expected.flags_and_attributes);
  }
}

// Walks one path through the dispositions, so the order matters: the first open creates the file
// that the next two find.
TEST(LegacyFiles, OpenReportsWhetherItCreated) {
  const std::wstring path = sandbox_file("created.bin");
  FileRecord* record = nullptr;
  ASSERT_EQ(OpenFile(path.c_str(), write | create | open_always, &record), 0u);  // CREATE_NEW
  EXPECT_TRUE(record->options & record_option::created);
  EXPECT_EQ(record->kind, 2);
  EXPECT_FALSE(record->borrowed);
  CloseFileRecord(record);
  // The same flags fail with 80 now that the file exists, as CREATE_NEW requires a new one.
  EXPECT_EQ(OpenFile(path.c_str(), write | create | open_always, &record), 80u);
  // The variable still held the freed record of the first open; the failed open has to replace it
  // with null.
  EXPECT_EQ(record, nullptr);
  // OPEN_ALWAYS on an existing file succeeds with last error 183, so the created option must stay
  // clear.
  ASSERT_EQ(OpenFile(path.c_str(), read | open_always, &record), 0u);
  EXPECT_FALSE(record->options & record_option::created);
  CloseFileRecord(record);
  // The same disposition on a new name does set the option.
  ASSERT_EQ(OpenFile(sandbox_file("other.bin").c_str(), read | write | open_always, &record), 0u);
  EXPECT_TRUE(record->options & record_option::created);
  CloseFileRecord(record);
  EXPECT_EQ(OpenFile(sandbox_file("missing.bin").c_str(), read, &record), 2u);
  EXPECT_EQ(OpenFile(nullptr, read, &record), 87u);
  // A flag word of 0 is refused although the path is good.
  EXPECT_EQ(OpenFile(path.c_str(), 0, &record), 87u);
}

TEST(LegacyFiles, ReadsAndWritesAtPositions) {
  FileRecord* record = nullptr;
  ASSERT_EQ(OpenFile(sandbox_file("data.bin").c_str(), read | write | create, &record), 0u);
  std::uint64_t done = 0;
  // Written past the start of an empty file, leaving bytes 0 to 3 for the next write to fill; the
  // two out-of-order writes prove that each call seeks for itself.
  EXPECT_EQ(WriteAt(record, 4, "world", 5, &done), 0u);
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(WriteAt(record, 0, "hell", 4, nullptr), 0u);
  // The write at 4 of 5 bytes ends at 9, and the one at 0 does not extend it.
  EXPECT_EQ(GetFileSize64(record), 9u);
  char buffer[16] = {};
  // Reads exactly to the end, 2 + 7 = 9, so this is not a short read.
  EXPECT_EQ(ReadAt(record, 2, buffer, 7, &done), 0u);
  EXPECT_EQ(std::string(buffer, 7), "llworld");
  // Short reads: success with an out count, 259 without one.
  EXPECT_EQ(ReadAt(record, 6, buffer, 10, &done), 0u);
  // Only bytes 6, 7 and 8 are left of the 10 requested.
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(ReadAt(record, 6, buffer, 10, nullptr), 259u);
  std::uint32_t small = 0;
  EXPECT_EQ(ReadFileAt(record, 8, buffer, 4, &small), 0u);
  EXPECT_EQ(small, 1u);
  EXPECT_EQ(ReadFileAt(record, 8, buffer, 4, nullptr), 259u);
  // A count of 0 succeeds without an out count too: nothing was requested, so nothing is short.
  EXPECT_EQ(ReadFileAt(record, 0, buffer, 0, nullptr), 0u);
  EXPECT_EQ(ReadFileAt(nullptr, 0, buffer, 1, nullptr), 87u);
  // The missing record outweighs the count of 0, which fixes the order of the checks in
  // transfer_at.
  EXPECT_EQ(ReadAt(nullptr, 0, buffer, 0, nullptr), 87u);
  EXPECT_EQ(WriteFileAt(record, 0, nullptr, 1, nullptr), 87u);
  CloseFileRecord(record);
  EXPECT_EQ(test::read_file(test::sandbox_path("data.bin")), "hellworld");
}

TEST(LegacyFiles, AppendOpensAtTheEnd) {
  test::write_file(test::sandbox_path("log.txt"), "abc");
  FileRecord* record = nullptr;
  ASSERT_EQ(OpenFile(sandbox_file("log.txt").c_str(), write | append, &record), 0u);
  platform::DWORD written = 0;
  // Writes through the platform call, because WriteAt would seek and hide the position that the
  // open left.
  ASSERT_TRUE(platform::WriteFile(record->handle, "de", 2, &written, nullptr));
  CloseFileRecord(record);
  EXPECT_EQ(test::read_file(test::sandbox_path("log.txt")), "abcde");

  // With keep_position the pointer stays at 0, so the X replaces the first letter of "abcde"
  // instead of following the last.
  ASSERT_EQ(OpenFile(sandbox_file("log.txt").c_str(), write | append | keep_position, &record), 0u);
  ASSERT_TRUE(platform::WriteFile(record->handle, "X", 1, &written, nullptr));
  CloseFileRecord(record);
  EXPECT_EQ(test::read_file(test::sandbox_path("log.txt")), "Xbcde");
}

TEST(LegacyFiles, BorrowedHandleNames) {
  test::write_file(test::sandbox_path("borrowed.txt"), "0123456789");
  const std::wstring path = sandbox_file("borrowed.txt");
  platform::HANDLE handle =
      platform::CreateFileW(path.c_str(), platform::GENERIC_READ, 0, nullptr, platform::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, platform::INVALID_HANDLE_VALUE);
  char buffer[4];
  platform::DWORD read = 0;
  // Without this move to 4, the check for "01" below would pass even if the open did not rewind.
  ASSERT_TRUE(platform::ReadFile(handle, buffer, 4, &read, nullptr));  // moves the position

  wchar_t name[32];
  // Spells the handle in hexadecimal without a prefix, the form that parse_borrowed_handle reads
  // in base 16.
  std::swprintf(name, 32, L"*FILE:%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle)));
  FileRecord* record = nullptr;
  ASSERT_EQ(OpenFile(name, read, &record), 0u);
  EXPECT_TRUE(record->borrowed);
  EXPECT_EQ(record->handle, handle);
  ASSERT_TRUE(platform::ReadFile(handle, buffer, 2, &read, nullptr));
  EXPECT_EQ(std::string(buffer, 2), "01");  // the position went back to 0
  CloseFileRecord(record);
  // Reading after the record is gone shows that closing it left the borrowed handle alone; the
  // test, as its owner, closes it next.
  EXPECT_TRUE(platform::ReadFile(handle, buffer, 1, &read, nullptr));  // still open
  platform::CloseHandle(handle);

  // A number that does not parse is an ordinary (here missing) path.
  EXPECT_EQ(OpenFile(L"*FILE:zz", read, &record), 2u);
}

// The rows sit around the 32-bit limit: 4 GiB - 1 still fits one request, and one byte more makes
// two. For 6 GiB + 3, two requests of 0x80000000 are taken off before the remaining 0x80000003
// fits.
TEST(LegacyFiles, RequestsOfLargeCounts) {
  constexpr std::uint64_t GiB = 1ull << 30;
  const struct {
    std::uint64_t count;
    std::vector<std::uint32_t> sizes;
  } cases[] = {
      {0, {}},
      {1, {1}},
      {4 * GiB - 1, {0xFFFFFFFF}},
      {4 * GiB, {0x80000000, 0x80000000}},
      {5 * GiB, {0x80000000, 0xC0000000}},
      {6 * GiB + 3, {0x80000000, 0x80000000, 0x80000003}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(detail::request_sizes(c.count), c.sizes);
  }
}

TEST(LegacyFiles, WithoutNativeCallsAndDevices) {
  FileRecord* record = nullptr;
  ASSERT_EQ(OpenFile(sandbox_file("x.bin").c_str(), write | create, &record), 0u);
  EXPECT_EQ(DeleteOnClose(record, true), 120u);
  // The record was opened through an ordinary path, so it lacks the filter_proxy option.
  EXPECT_EQ(QueryProxySection(record), nullptr);
  CloseFileRecord(record);
  EXPECT_EQ(GetFileSize64(nullptr), ~0ull);
  // Must directly follow the failing call, as another platform call could replace the last error.
  EXPECT_EQ(platform::GetLastError(), 160u);
}

}  // namespace
}  // namespace qel::root

namespace qel::root {
namespace {

// One empty and one full file separate the two kinds of test: the empty one passes with flag 1,
// but gives -2 with flag 2 because it has no byte to read. The folder that holds them serves as
// the directory case, -1 or 0 depending on whether a file is expected.
TEST(LegacyFileFacts, CheckPath) {
  test::write_file(test::sandbox_path("facts/full.txt"), "x");
  test::write_file(test::sandbox_path("facts/empty.txt"), "");
  const struct {
    const char* name;
    std::uint32_t flags;
    int result;
  } cases[] = {
      {"facts/full.txt", 0, 1},   {"facts/full.txt", 2, 1}, {"facts/full.txt", 4, 1}, {"facts/empty.txt", 1, 1},
      {"facts/empty.txt", 2, -2}, {"facts", 0, -1},         {"facts", 1, 0},          {"facts/missing", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " " << c.flags);
    EXPECT_EQ(CheckPath(sandbox_file(c.name).c_str(), c.flags), c.result);
  }
}

TEST(LegacyFileFacts, AttributesAndInformation) {
  test::write_file(test::sandbox_path("info.txt"), "12345");
  platform::DWORD attributes = 0;
  EXPECT_EQ(GetPathAttributes(sandbox_file("info.txt").c_str(), &attributes), 0u);
  EXPECT_FALSE(attributes & platform::FILE_ATTRIBUTE_DIRECTORY);
  // The sandbox root supplies a path known to be a directory.
  EXPECT_EQ(GetPathAttributes(to_wide(test::sandbox_root()).c_str(), &attributes), 0u);
  EXPECT_TRUE(attributes & platform::FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetPathAttributes(sandbox_file("nothing").c_str(), &attributes), 2u);

  FileRecord* record = nullptr;
  ASSERT_EQ(OpenFile(sandbox_file("info.txt").c_str(), read, &record), 0u);
  file_info info{};
  EXPECT_EQ(GetFileInfo(record, &info), 0u);
  EXPECT_EQ(info.size, 5u);
  // Only tested for being set, since the actual time depends on the run.
  EXPECT_NE(platform::filetime_to_u64(info.write_time), 0u);
  wchar_t borrowed[32];
  // Builds a borrowed name from the open record, so the attributes are asked of the handle and
  // must equal those from GetFileInfo. The record has to stay open until that is done.
  std::swprintf(borrowed, 32, L"*FILE:%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(record->handle)));
  EXPECT_EQ(GetPathAttributes(borrowed, &attributes), 0u);
  EXPECT_EQ(attributes, info.attributes);
  CloseFileRecord(record);
}

TEST(LegacyFileFacts, FoldersAndFullPaths) {
  const std::wstring folder = sandbox_file("made");
  EXPECT_EQ(CreateFolder(folder.c_str(), nullptr), 0u);
  // The repeated call relies on the folder made just above.
  EXPECT_EQ(CreateFolder(folder.c_str(), nullptr), 183u);
  // Error 3 shows that a missing parent is reported and not created on the way.
  EXPECT_EQ(CreateFolder(sandbox_file("no/parent").c_str(), nullptr), 3u);
  std::wstring current, full;
  ASSERT_EQ(GetCurrentFolder(&current), 0u);
  ASSERT_EQ(GetFullPath(L"name.txt", &full), 0u);
  // The expectation is built from the current folder, so the test does not depend on where it is
  // started.
  EXPECT_EQ(full, current + L"/name.txt");
  // The test makes none of these folders; the ".." has to cancel "b" in the text of the path.
  ASSERT_EQ(GetFullPath(L"/a/b/../c", &full), 0u);
  EXPECT_EQ(full, L"/a/c");
}

}  // namespace
}  // namespace qel::root
