/*
 * Tests the version string lookup on images built in memory by the PE fixture. Most tests build a
 * tree of version records, wrap it in a mapped image and look up a name, either by base pointer or
 * by a span that bounds the reads. They cover key matching, the order of the search, error texts,
 * damaged records, cut-off images and the mapping of file layout. Images are kept in local
 * variables while their results are read, because a found text points into them.
 */
#include "product/version_resource.h"

#include <gtest/gtest.h>

#include "product/testing/pe_fixture.h"

namespace qel::product {
namespace {

using testing::mapped_image;
using testing::resource_type;
using testing::string_file_info;
using testing::string_node;
using testing::version_info;
using testing::version_node;

// Makes the block the image's single resource, under the unnamed type 16 that the lookup searches
// for.
std::vector<std::uint8_t> image_with(const version_node& block, const testing::image_options& options = {}) {
  return mapped_image({{16, false, testing::serialize(block)}}, options);
}

// ProductId is the last string of the last table, so its value forms the final bytes of the
// version block. The test with cut-off images relies on this.
std::vector<std::uint8_t> product_image() {
  return image_with(version_info(
      {string_file_info({{string_node(u"FileVersion", u"1.0.0.0"), string_node(u"ProductId", u"lumiscan-qx")}})}));
}

std::wstring text(const VersionString& v) { return to_wide(v); }

TEST(VersionResource, FindsTheProductIdAndReportsAMissingModuleId) {
  const auto image = product_image();
  const VersionString id = get_version_string(image.data(), L"ProductId", false);
  EXPECT_TRUE(id.ok);
  EXPECT_EQ(text(id), L"lumiscan-qx");
  // The text points into the image itself.
  EXPECT_GE(reinterpret_cast<const std::uint8_t*>(id.text), image.data());
  EXPECT_LT(reinterpret_cast<const std::uint8_t*>(id.text), image.data() + image.size());

  // The fixture holds no ModuleId, so the flag alone decides between an empty success and an
  // error.
  const VersionString allowed = get_version_string(image.data(), L"ModuleId", true);
  EXPECT_TRUE(allowed.ok);
  EXPECT_EQ(text(allowed), L"");
  const VersionString refused = get_version_string(image.data(), L"ModuleId", false);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(text(refused), L"Unable to determine product identifier from resources!");
}

TEST(VersionResource, KeysCompareWithoutCase) {
  const auto image = image_with(version_info({string_file_info({{string_node(u"productid", u"lumiscan-qx")}})}));
  EXPECT_EQ(text(get_version_string(image.data(), L"ProductId", false)), L"lumiscan-qx");
  // Built by hand because string_file_info writes its key in fixed case; this covers the
  // container's key as well as the string's.
  const auto info_case = image_with(version_info({version_node{
      u"stringfileinfo", 1, {}, 0, {{u"040904b0", 1, {}, 0, {string_node(u"PRODUCTID", u"x-y")}, 0}}, 0}}));
  EXPECT_EQ(text(get_version_string(info_case.data(), L"ProductId", false)), L"x-y");
}

TEST(VersionResource, WalksNestedAndMisalignedRecords) {
  // Odd-length values make records whose lengths are not multiples of 4; the next sibling
  // starts at the aligned offset. The value sits in the second table, after a VarFileInfo.
  version_node var{u"VarFileInfo", 1, {}, 0, {{u"Translation", 0, {9, 4, 0xB0, 4}, 4, {}, 0}}, 0};
  const auto block =
      version_info({var, string_file_info({{string_node(u"A", u"xy"), string_node(u"Comments", u"abc")},
                                           {string_node(u"B", u"yz"), string_node(u"ProductId", u"p-q")}})});
  const auto bytes = testing::serialize(string_node(u"A", u"xy"));
  // The record takes 6 bytes of fields, 4 of key, 2 of padding and 6 of value: 18, which leaves 2
  // after division by 4.
  ASSERT_NE(bytes.size() % 4, 0u) << "the fixture must hold a misaligned record";
  const auto image = image_with(block);
  // Reaching this value means stepping over VarFileInfo and the whole first table, so a wrong
  // sibling offset at either level would lose it.
  EXPECT_EQ(text(get_version_string(image.data(), L"ProductId", false)), L"p-q");
  EXPECT_EQ(text(get_version_string(image.data(), L"comments", false)), L"abc");
  // Only StringFileInfo children are searched.
  EXPECT_FALSE(get_version_string(image.data(), L"Translation", false).ok);
}

TEST(VersionResource, FirstMatchingStringWins) {
  // The two strings are in separate tables, so a hit in the first table must also stop the walk
  // over the tables.
  const auto image = image_with(version_info(
      {string_file_info({{string_node(u"ProductId", u"first")}, {string_node(u"ProductId", u"second")}})}));
  EXPECT_EQ(text(get_version_string(image.data(), L"ProductId", false)), L"first");
}

TEST(VersionResource, VersionTypeFoundAmongOtherRootEntries) {
  const auto block =
      testing::serialize(version_info({string_file_info({{string_node(u"ProductId", u"lumiscan-qx")}})}));
  const std::vector<std::uint8_t> other{1, 2, 3, 4};
  // Entries are looked at from the last; a named entry never counts as type 16.
  const auto image = mapped_image({{3, false, other}, {16, false, block}, {16, true, other}, {24, false, other}});
  // The scan passes type 24, then the named 16, whose name field is 0x80000010, and stops at the
  // plain 16.
  EXPECT_EQ(text(get_version_string(image.data(), L"ProductId", false)), L"lumiscan-qx");
  const auto without = mapped_image({{3, false, other}, {16, true, block}});
  EXPECT_EQ(text(get_version_string(without.data(), L"ProductId", false)),
            L"Unable to determine product identifier from resources!");
}

TEST(VersionResource, ErrorTextsOfTheResourceDirectory) {
  const auto block = version_info({string_file_info({{string_node(u"ProductId", u"a-b")}})});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> image;
    bool ok;
    std::wstring text;
  };
  // The options are given by position: PE32, number of directories, empty resource directory.
  // {true} alone gives a PE32 image with the default 16 directories.
  const Case cases[] = {
      {"two data directories", image_with(block, {false, 2}), false, L"There is no resource section in module"},
      {"empty resource directory", image_with(block, {false, 16, true}), false, L"Resource section is empty"},
      {"root without entries", mapped_image({}), false, L"Unable to determine product identifier from resources!"},
      {"PE32 image", image_with(block, {true}), true, L"a-b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VersionString v = get_version_string(c.image.data(), L"ProductId", false);
    EXPECT_EQ(v.ok, c.ok);
    EXPECT_EQ(text(v), c.text);
  }
  // The same image fails in the table above; allow_missing turns that into a success. A null
  // module fails even with the flag.
  EXPECT_TRUE(get_version_string(mapped_image({}).data(), L"ProductId", true).ok);
  EXPECT_FALSE(get_version_string(static_cast<const void*>(nullptr), L"ProductId", true).ok);
}

TEST(VersionResource, ShortChildEndsItsLevel) {
  version_node broken = string_node(u"X", u"y");
  // A record this short gives no usable offset for the next sibling, so the ProductId behind it is
  // out of reach while "A" in front of it is still found.
  broken.length_override = 6;  // below 8
  const auto image = image_with(
      version_info({string_file_info({{string_node(u"A", u"1"), broken, string_node(u"ProductId", u"a-b")}})}));
  EXPECT_FALSE(get_version_string(image.data(), L"ProductId", false).ok);
  EXPECT_EQ(text(get_version_string(image.data(), L"A", false)), L"1");
}

TEST(VersionResource, NothingOutsideTheImageIsRead) {
  // A string whose record claims more bytes than the block holds, and a truncated image.
  version_node oversized = string_node(u"ProductId", u"a-b");
  // Only the length field changes. The table around the string keeps its real length, so the
  // string's claimed end lies past its parent and the record is rejected.
  oversized.length_override = 0x4000;
  const auto image = image_with(version_info({string_file_info({{oversized}})}));
  EXPECT_FALSE(get_version_string(std::span(image), L"ProductId", false).ok);
  // Every prefix of an image: no read outside it (ASan), and no value without its terminator.
  const auto whole = product_image();
  const VersionString found = get_version_string(whole.data(), L"ProductId", false);
  // The offset just past the terminator: 11 characters and a NUL make 12 units of 2 bytes. It is
  // also the end of the version block, so a shorter prefix cuts the root record too.
  const auto value_end =
      static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(found.text) - whole.data()) + 2 * 12;
  // Steps of 63 bytes through the headers, then single bytes. The last coarse step goes from 0xFFF
  // to 0x103E, still before the resource data at 0x1058, so the cuts inside the version block are
  // tried one by one.
  for (std::size_t cut = 0; cut <= whole.size(); cut += (cut < 0x1000 ? 0x3F : 1)) {
    SCOPED_TRACE(cut);
    // A copy of just the prefix, not a view into the whole image, so that a read past the cut
    // leaves the vector's storage.
    const std::vector<std::uint8_t> truncated(whole.begin(), whole.begin() + cut);
    const VersionString v = get_version_string(std::span(truncated), L"ProductId", false);
    if (cut < value_end)
      EXPECT_FALSE(v.ok);
    else
      EXPECT_EQ(text(v), L"lumiscan-qx");
  }
}

TEST(VersionResource, FileLayoutMappedLikeTheLoader) {
  const auto mapped = product_image();
  const auto file = testing::file_image(mapped);
  // The file has 0x200 + 0x1000 bytes against 0x2000 in the mapped image.
  ASSERT_NE(file.size(), mapped.size());
  // The header still gives RVA 0x1000. At that offset the file holds zero padding, because the
  // section now starts at 0x200, so the root directory seems to have no entries.
  EXPECT_FALSE(get_version_string(std::span(file), L"ProductId", false).ok);
  const auto remapped = map_pe_image(file);
  ASSERT_EQ(remapped.size(), mapped.size());
  // The comparison starts at the section because the headers differ: the raw offset is 0x200 in
  // one and 0x1000 in the other.
  EXPECT_TRUE(std::equal(remapped.begin() + 0x1000, remapped.end(), mapped.begin() + 0x1000));
  EXPECT_EQ(text(get_version_string(remapped.data(), L"ProductId", false)), L"lumiscan-qx");
  // Ten bytes end before the header offset field at 0x3C.
  EXPECT_TRUE(map_pe_image(std::vector<std::uint8_t>(10, 0)).empty());
}

}  // namespace
}  // namespace qel::product
