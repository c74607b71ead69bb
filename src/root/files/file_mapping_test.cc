/*
 * Runs FileMapping over small files in the sandbox: a walk in steps, the limits of offsets and
 * sizes, an empty file and the table of access flags. The error tests check both code and text,
 * and they also check what state a failed call leaves behind.
 */
#include "root/file_mapping.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/memoryapi.h"
#include "root/exceptions.h"
#include "root/files.h"
#include "root/text.h"
#include "expect_error.h"
#include "sandbox.h"

namespace qel::files {
namespace {

namespace p = qel::platform;
// View offsets have to be multiples of 64 KiB, the allocation granularity; the walk moves by it
// and BoundsErrors breaks the rule on purpose.
constexpr std::int64_t kStep = 64 * 1024;

using qel::test::error_of;

// The caller must keep the returned holder for as long as it needs the file: create() does not
// take the handle over, so the holder is what closes it.
handle_holder open_fixture(const std::string& name, const std::string& bytes) {
  const std::string path = qel::test::write_file(qel::test::sandbox_path(name), bytes);
  return handle_holder(p::CreateFileW(root::to_wide(path).c_str(), p::GENERIC_READ, 1, nullptr, p::OPEN_EXISTING, 0, nullptr));
}

TEST(FileMapping, WalksAFileInAlignedViews) {
  // Two full steps and a remainder: the views are 65536, 65536 and 1234 bytes long, and the next
  // offset, 196608, lies beyond the end.
  std::string bytes(2 * kStep + 1234, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31) >> 3);
  const auto file = open_fixture("walk", bytes);
  FileMapping mapping;
  mapping.create(file.get());
  EXPECT_EQ(mapping.file_size(), static_cast<std::int64_t>(bytes.size()));
  std::string seen;
  // Offsets beyond the end are errors: the walk stops after a short view or at the end.
  for (std::int64_t offset = 0; offset <= mapping.file_size(); offset += kStep) {
    const auto size = mapping.map_view(offset, kStep);
    // A file whose length is an exact multiple of the step would reach its own end as an offset
    // and get an empty view there.
    if (size == 0) break;
    EXPECT_EQ(mapping.view().size(), size);
    const auto* data = mapping.view().data_at(0, size);
    seen.append(reinterpret_cast<const char*>(data), size);
  }
  EXPECT_EQ(seen, bytes);
  EXPECT_EQ(mapping.map_view(kStep, 0), bytes.size() - kStep);  // 0: the rest of the file
  // Asking for 0 bytes at the very end is allowed and gives the one-past-the-end address.
  const auto* end = mapping.view().data_at(mapping.view().size(), 0);
  EXPECT_EQ(end, mapping.view().data_at(0, 0) + mapping.view().size());
}

TEST(FileMapping, BoundsErrors) {
  const auto file = open_fixture("bounds", std::string(kStep + 10, 'x'));
  FileMapping mapping;
  EXPECT_STREQ(error_of([&] { mapping.map_view(0, 0); }).what(), "Unable to map a view of uninitialized mapping!");
  mapping.create(file.get());
  // One before the start, one past the end of the 65546 bytes, and a negative size. Offset 65546
  // itself is valid and comes further down.
  for (const auto& [offset, size] : {std::pair<std::int64_t, std::int64_t>{-1, 0}, {kStep + 11, 0}, {0, -5}}) {
    SCOPED_TRACE(offset);
    // The init captures copy the structured bindings, which a lambda in C++17 cannot capture
    // directly.
    const auto e = error_of([&, offset = offset, size = size] { mapping.map_view(offset, size); });
    EXPECT_EQ(e.code(), 5);
    EXPECT_STREQ(e.what(), "Unable to map a view outside of the file mapping!");
  }
  // 4096 passes the range check, so here the platform refuses the offset, after the previous view
  // has been released.
  const auto unaligned = error_of([&] { mapping.map_view(4096, 0); });
  EXPECT_EQ(unaligned.code(), 1132);
  EXPECT_STREQ(unaligned.what(), "Unable to create mapping view!");
  EXPECT_FALSE(mapping.view().mapped());  // the failed move left no view
  // 65546 is not aligned either, but an empty view makes no platform call, so alignment does not
  // matter.
  EXPECT_EQ(mapping.map_view(kStep + 10, 0), 0u);
  EXPECT_TRUE(mapping.view().mapped());
  ASSERT_EQ(mapping.map_view(0, 100), 100u);
  const auto outside = error_of([&] { mapping.view().data_at(100, 1); });
  EXPECT_EQ(outside.code(), 5);
  EXPECT_STREQ(outside.what(), "Unable to read outside of the mapped view!");
  // An offset past the end fails even when no bytes are asked for.
  EXPECT_EQ(error_of([&] { mapping.view().data_at(101, 0); }).code(), 5);
  mapping.close();
  EXPECT_FALSE(mapping.created());
  EXPECT_STREQ(error_of([&] { mapping.view().size(); }).what(), "Unable to retrieve size of unmapped view!");
  EXPECT_STREQ(error_of([&] { mapping.view().data_at(0, 0); }).what(),
               "Unable to retrieve pointer of the unmapped view!");
}

TEST(FileMapping, EmptyFileMapsAnEmptyView) {
  const auto file = open_fixture("empty", "");
  FileMapping mapping;
  mapping.create(file.get());
  EXPECT_TRUE(mapping.created());
  EXPECT_EQ(mapping.map_view(0, 0), 0u);
  EXPECT_TRUE(mapping.view().mapped());
  EXPECT_EQ(mapping.view().size(), 0u);
}

TEST(FileMapping, ViewAccessOfEachProtection) {
  // Plain numbers instead of the named constants, so a wrong constant shows up too. For example
  // 0x20 must give 0x24, execute 0x20 with read 0x04.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0x02, 0x04}, {0x04, 0x06}, {0x08, 0x01}, {0x20, 0x24}, {0x40, 0x26}, {0x80, 0x21}, {0x01, 0}, {0x102, 0x04}};
  for (const auto& [protection, access] : cases) {
    SCOPED_TRACE(protection);
    EXPECT_EQ(mapping_view_access(protection), access);
  }
}

}  // namespace
}  // namespace qel::files
