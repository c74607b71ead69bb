/*
 * Exercises mapping, remapping and unmapping on a real file, and watches the registry's size to
 * see which views are recorded. The fixture starts the runtime, which creates the registry, and
 * then opens the file; the teardown undoes this in reverse. The file has a marker at the start of
 * either half, so the text read through a view shows which offset it was mapped at.
 */
#include "root/legacy/legacy_mappings.h"

#include <gtest/gtest.h>

#include <string>

#include "root/legacy/legacy_library.h"
#include "root/legacy/legacy_runtime.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::root {
namespace {

// A 128 KiB file whose second 64 KiB start with "second".
class LegacyMappings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string bytes(131072, 'a');
    bytes.replace(0, 5, "first");
    // The second marker sits at 65536 because a view's offset has to be a multiple of the
    // allocation granularity.
    bytes.replace(65536, 6, "second");
    const std::wstring path = to_wide(test::write_file(test::sandbox_path("mapped.bin"), bytes));
    ASSERT_EQ(Initialize(), 0u);
    // Opened for writing as well, since a writable mapping needs a handle with both rights.
    ASSERT_EQ(OpenFile(path.c_str(), open_flag::read | open_flag::write, &record_), 0u);
  }
  void TearDown() override {
    CloseFileRecord(record_);
    Uninitialize();
  }
  // Adds up both tables. The registry exists only while the runtime is initialised, so this may
  // not be called after Uninitialize.
  std::size_t registered() const { return legacy_mappings()->views.size() + legacy_mappings()->remapped.size(); }

  FileRecord* record_ = nullptr;
};

// The first view goes into one table and the second into the other, which gives 1 and then 2
// entries. Unmapping the first must not close the section, because the third view is made from the
// second afterwards.
TEST_F(LegacyMappings, ViewsFindTheirSectionThroughTheRegistry) {
  void* first = nullptr;
  ASSERT_EQ(MapFile(record_, mapping_flag::read, &first, 0, 0), 0u);
  EXPECT_EQ(std::string(static_cast<const char*>(first), 5), "first");
  EXPECT_EQ(registered(), 1u);
  void* second = nullptr;
  ASSERT_EQ(MapView(first, nullptr, mapping_flag::read, &second, 65536, 65536, false), 0u);
  EXPECT_EQ(std::string(static_cast<const char*>(second), 6), "second");
  EXPECT_EQ(registered(), 2u);
  EXPECT_EQ(UnmapView(first), 0u);
  void* third = nullptr;  // the section is still there for the second view
  ASSERT_EQ(MapView(second, nullptr, mapping_flag::read, &third, 0, 0, false), 0u);
  EXPECT_EQ(UnmapView(second), 0u);
  EXPECT_EQ(UnmapView(third), 0u);
  EXPECT_EQ(registered(), 0u);
  // The old address serves as a lookup key here and is not read. With its entry gone there is no
  // section to map.
  EXPECT_EQ(MapView(first, nullptr, mapping_flag::read, &third, 0, 0, false), 87u);  // no longer registered
}

TEST_F(LegacyMappings, WritableViewReachesTheFile) {
  void* view = nullptr;
  ASSERT_EQ(MapFile(record_, mapping_flag::full_access, &view, 0, 0), 0u);
  // Index 1 is the "i" of "first", so the file must begin with "fXrst" once the view is unmapped.
  static_cast<char*>(view)[1] = 'X';
  EXPECT_EQ(UnmapView(view), 0u);
  EXPECT_EQ(test::read_file(test::sandbox_path("mapped.bin")).substr(0, 5), "fXrst");
}

TEST_F(LegacyMappings, UnregisteredViewsAndContexts) {
  void* view = nullptr;
  ASSERT_EQ(MapFile(record_, mapping_flag::read | mapping_flag::unregistered, &view, 0, 0), 0u);
  EXPECT_EQ(registered(), 0u);
  EXPECT_EQ(UnmapView(view), 0u);

  mapping_context context{};
  // The requested 65536 bytes limit the view and not the section: for a read-only mapping the
  // section covers the whole file. That is why the next view can start at 65536.
  ASSERT_EQ(MapFile(record_, mapping_flag::read, &view, 65536, 0, &context), 0u);
  EXPECT_EQ(registered(), 0u);
  EXPECT_EQ(context.size, 65536u);
  void* other = nullptr;
  ASSERT_EQ(MapView(nullptr, &context, mapping_flag::read, &other, 65536, 65536, false), 0u);
  EXPECT_EQ(std::string(static_cast<const char*>(other), 6), "second");
  // A view made from a context is not registered, so this call just unmaps it. The section is
  // closed by the next call, which passes the context.
  EXPECT_EQ(UnmapView(other, nullptr), 0u);
  EXPECT_EQ(UnmapView(view, &context), 0u);
}

TEST_F(LegacyMappings, RejectedRequests) {
  void* view = nullptr;
  EXPECT_EQ(MapFile(record_, 0, &view, 0, 0), 87u);
  EXPECT_EQ(MapFile(record_, mapping_flag::read, nullptr, 0, 0), 87u);
  EXPECT_EQ(MapFile(record_, mapping_flag::read | mapping_flag::image, &view, 0, 0), 87u);
  // Two basic access kinds together (0x3) match no known protection.
  EXPECT_EQ(MapFile(record_, mapping_flag::read | mapping_flag::copy_on_write, &view, 0, 0), 87u);
  // The offset is refused by the mapping call itself, after the section was made, so this also
  // runs the path that closes the section again.
  EXPECT_EQ(MapFile(record_, mapping_flag::read, &view, 0, 1000), 1132u);  // not a granule offset
  ASSERT_EQ(MapFile(record_, mapping_flag::read, &view, 0, 0), 0u);
  void* other = nullptr;
  EXPECT_EQ(MapView(view, nullptr, mapping_flag::read | mapping_flag::unregistered, &other, 0, 0, false), 87u);
  EXPECT_EQ(MapView(view, nullptr, mapping_flag::read, &other, 0, 0, true), 120u);
  // Succeeds because the refused MapView calls left the original view and its entry alone.
  EXPECT_EQ(UnmapView(view), 0u);
  EXPECT_EQ(UnmapView(nullptr), 87u);
}

}  // namespace
}  // namespace qel::root
