/*
 * Runs file mappings through the Windows calls on files in the test sandbox: views at several
 * offsets, the protections and ranges that are refused, and the two errors an empty file gives.
 */
#include "platform/memoryapi.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/unicode.h"
#include "platform/winerror.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

TEST(MemoryApi, ViewsAtGranularOffsets) {
  // Three full granules and 100 bytes, so the view at the last offset is shorter than a granule.
  std::string bytes(3 * ALLOCATION_GRANULARITY + 100, '\0');
  // The value changes every 251 bytes (bytes 0 to 250 hold 0, byte 251 holds 1), so a view of the
  // wrong offset is likely to differ.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i / 251);
  const std::string path = qel::test::write_file(qel::test::sandbox_path("m"), bytes);
  HANDLE file = CreateFileW(unicode::utf8_to_wide(path).c_str(), GENERIC_READ, 1, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);  // the file is open for reading only
  EXPECT_EQ(CreateFileMappingW(file, nullptr, 0x10, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  CloseHandle(file);  // the mapping keeps the file
  for (DWORD offset : {0u, ALLOCATION_GRANULARITY, 3 * ALLOCATION_GRANULARITY}) {
    SCOPED_TRACE(offset);
    const auto* view = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, offset, 0));
    ASSERT_NE(view, nullptr);
    // The view was asked for with length 0, so it must reach from the offset to the end of the
    // mapping.
    EXPECT_EQ(std::string(view, bytes.size() - offset), bytes.substr(offset));
    EXPECT_TRUE(UnmapViewOfFile(view));
  }
  EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_READ, 0, 4096, 0), nullptr);
  EXPECT_EQ(GetLastError(), 1132u);
  // One byte more than the mapping holds.
  EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, bytes.size() + 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Refused by the mapping's own PAGE_READONLY, whatever access the file has.
  EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  int local = 0;
  EXPECT_FALSE(UnmapViewOfFile(&local));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  CloseHandle(mapping);
}

// Without a size there is nothing to map. An explicit size of 10 exceeds the file's 0 bytes, and a
// read-only mapping may not grow the file.
TEST(MemoryApi, EmptyFileHasNoMapping) {
  const std::string path = qel::test::write_file(qel::test::sandbox_path("empty"), "");
  HANDLE file = CreateFileW(unicode::utf8_to_wide(path).c_str(), GENERIC_READ, 1, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), 1006u);
  EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 10, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  CloseHandle(file);
}

}  // namespace
}  // namespace qel::platform
