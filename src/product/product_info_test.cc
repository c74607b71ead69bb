/*
 * Checks the identity record at each stage: from two given texts, from PE images assembled in
 * memory, and from the image embedded in the test executable. The assembled images let a case give
 * host and module different ids or leave one out, and the flag test writes to the registry key
 * that brand 4 reads. ModuleImages carries bare pointers, so the byte vectors must stay alive
 * until the build returns.
 */
#include "product/product_info.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/winreg.h"
#include "platform/testing/winreg_test_support.h"
#include "product/brands.h"
#include "product/testing/pe_fixture.h"
#include "root/exceptions.h"

namespace qel::product {
namespace {

namespace p = qel::platform;
using testing::string_file_info;
using testing::string_node;
using testing::version_info;

// Serialises one table of strings into a version resource inside a mapped image. The returned
// vector owns the bytes that a ModuleImages pointer later refers to.
std::vector<std::uint8_t> image_of(std::vector<testing::version_node> strings) {
  return testing::mapped_image({{16, false, testing::serialize(version_info({string_file_info({strings})}))}});
}

void set_vantrel_enabled(const std::string& bytes, p::DWORD type) {
  // The key name is brand 4's short company name followed by "PersistentStorage", the same join
  // that read_vantrel_enabled makes.
  p::HKEY key = p::testing::create_key(p::HKEY_CLASSES_ROOT, L"LumiscanPersistentStorage");
  ASSERT_EQ(p::testing::set_bytes(key, L"VantrelEnabled", type, bytes), 0);
  p::RegCloseKey(key);
}

TEST(ProductInfo, RecordOfTheProgramsOwnIdentity) {
  const ProductInfo info = make_product_info(L"lumiscan-qx", L"");
  EXPECT_EQ(info.brand, 4u);
  EXPECT_EQ(info.product_id, L"lumiscan-qx");
  EXPECT_EQ(info.module_id, L"");
  EXPECT_FALSE(info.vantrel_enabled);
  // Every brand column is the row's (whose texts the brand tests check).
  const BrandIdentity& row = brand_identity(4);
  EXPECT_EQ(info.brand_prefix, row.prefix);
  EXPECT_EQ(info.brand_name, row.name);
  EXPECT_EQ(info.brand_capitalized_long_prefix, row.capitalized_long_prefix);
  EXPECT_EQ(info.brand_company, row.company);
  EXPECT_EQ(info.brand_short_company_name, row.short_company_name);
  EXPECT_EQ(info.brand_long_company_name, row.long_company_name);
  EXPECT_EQ(info.legacy_brand, row.legacy_brand);
  EXPECT_EQ(std::memcmp(&info.brand_guid_1, &row.guid_1, 16), 0);
  EXPECT_EQ(std::memcmp(&info.brand_guid_2, &row.guid_2, 16), 0);
  EXPECT_EQ(info.brand_prefix, L"lmq");
}

TEST(ProductInfo, UnknownBrandLeavesTheBrandColumnsEmpty) {
  // The capital L misses the case-sensitive word "lumiscan", so the brand is 0 and the columns
  // come from the empty row.
  const ProductInfo info = make_product_info(L"Lumiscan-qx", L"m");
  EXPECT_EQ(info.brand, 0u);
  EXPECT_EQ(info.module_id, L"m");
  EXPECT_EQ(info.brand_company, L"");
  EXPECT_EQ(info.brand_prefix, L"");
  EXPECT_EQ(info.legacy_brand, 0u);
  EXPECT_FALSE(info.vantrel_enabled);
}

TEST(ProductInfo, NewStyleFlagFromThePersistentStorageKey) {
  struct Case {
    const char* name;
    std::string bytes;
    p::DWORD type;
    bool enabled;
  };
  // REG_DWORD bytes are little-endian, so the first case is 1 and the second 0x80000000, a value
  // with only the top bit set. The explicit length 4 matters, as a string built from the plain
  // literal would end at its first NUL. The REG_SZ case holds the text "1", which must not count
  // as the number.
  const Case cases[] = {
      {"one", std::string("\x01\0\0\0", 4), p::REG_DWORD, true},
      {"large", std::string("\0\0\0\x80", 4), p::REG_DWORD, true},
      {"zero", std::string(4, '\0'), p::REG_DWORD, false},
      {"text", p::testing::utf16z(L"1"), p::REG_SZ, false},
  };
  // Has to come before the loop, whose first pass creates the key; later passes overwrite the same
  // value.
  EXPECT_FALSE(make_product_info(L"lumiscan-qx", L"").vantrel_enabled) << "no key";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_vantrel_enabled(c.bytes, c.type);
    EXPECT_EQ(make_product_info(L"lumiscan-qx", L"").vantrel_enabled, c.enabled);
  }
}

TEST(ProductInfo, ModuleIdFromTheHostOnlyWhenItExportsTheUnloadConnector) {
  // Only this image has a ProductId, so the product id check in the loop also shows that the text
  // is taken from the module and not from the host.
  const auto self = image_of({string_node(u"ProductId", u"lumiscan-qx"), string_node(u"ModuleId", u"self-module")});
  const auto host = image_of({string_node(u"ModuleId", u"host-module")});
  const auto host_empty = image_of({string_node(u"ModuleId", u"")});
  struct Case {
    const char* name;
    ModuleImages modules;
    std::wstring module_id;
  };
  const Case cases[] = {
      {"exporting host", {host.data(), true, self.data()}, L"host-module"},
      {"host without the export", {host.data(), false, self.data()}, L"self-module"},
      {"host's ModuleId empty", {host_empty.data(), true, self.data()}, L"self-module"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProductInfo info = build_product_info(c.modules);
    EXPECT_EQ(info.module_id, c.module_id);
    EXPECT_EQ(info.product_id, L"lumiscan-qx");
    EXPECT_EQ(info.brand, 4u);
  }
}

TEST(ProductInfo, UnreadableValuesThrowTheReadersText) {
  const auto no_product = image_of({string_node(u"ModuleId", u"m")});
  const auto no_directories = testing::mapped_image({}, {false, 2});
  // Serves as the module behind an unreadable host: the host's failure must surface instead of a
  // fallback to this image.
  const auto good = image_of({string_node(u"ProductId", u"lumiscan-qx")});
  struct Case {
    const char* name;
    ModuleImages modules;
    const char* message;
  };
  const Case cases[] = {
      {"ProductId missing",
       {nullptr, false, no_product.data()},
       "Unable to determine product identifier from resources!"},
      {"module without resources", {nullptr, false, no_directories.data()}, "There is no resource section in module"},
      {"exporting host without resources",
       {no_directories.data(), true, good.data()},
       "There is no resource section in module"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      build_product_info(c.modules);
      ADD_FAILURE() << "nothing thrown";
    } catch (const exceptions::error& e) {
      EXPECT_STREQ(e.what(), c.message);
      // The exception that checked builds from a message alone carries the code -1.
      EXPECT_EQ(e.code(), -1);
    }
  }
}

}  // namespace
}  // namespace qel::product

namespace qel::product {
namespace {

TEST(ProductInfo, RecordOfTheEmbeddedImage) {
  const ModuleImages modules = running_module_images();
  // Ends the test when there is no image, since the checks below expect the texts stored in it.
  ASSERT_NE(modules.self, nullptr) << "the test executable carries the version image";
  const ProductInfo& info = get_product_info();
  EXPECT_EQ(&info, &get_product_info());  // built once
  EXPECT_EQ(info.brand, 4u);
  EXPECT_EQ(info.product_id, L"lumiscan-qx");
  EXPECT_EQ(info.module_id, L"");
  EXPECT_EQ(info.brand_prefix, L"lmq");
  EXPECT_EQ(info.brand_company, L"Lumiscan");
  // The suffix of "lumiscan-qx" gives 15, and the code table leads from 15 back to "qx".
  EXPECT_EQ(get_legacy_product_enumeration(), 15);
  EXPECT_EQ(get_product_code(get_legacy_product_enumeration()), L"qx");
  EXPECT_EQ(get_product_short_name(), L"");
}

}  // namespace
}  // namespace qel::product
