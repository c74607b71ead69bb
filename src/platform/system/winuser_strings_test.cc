// String resources of modules: a shared object that carries a string table in its image, the
// main executable (a version resource only) and images with both kinds of resource.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/libloaderapi.h"
#include "platform/testing/pe_image_builder.h"
#include "platform/unicode.h"
#include "platform/winerror.h"
#include "platform/winuser.h"
#include "platform/winver.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

class LoadString : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryW(unicode::utf8_to_wide(QEL_STRING_TABLE_FIXTURE).c_str());
    ASSERT_NE(module_, nullptr) << GetLastError();
  }
  void TearDown() override { FreeLibrary(module_); }

  HMODULE module_ = nullptr;
};

TEST_F(LoadString, CopiesTheStringOfTheNumberAndCutsItToTheBuffer) {
  struct string_case {
    UINT id;
    int size;
    const wchar_t* text;
    int result;
  };
  const string_case cases[] = {
      {7, 64, L"Seven", 5},
      {1000, 64, L"Quick scan", 10},
      {1003, 64, L"Scheduled backup", 16},
      {1005, 64, L"After a gap", 11},
      {40, 8, L"A label", 7},  // size - 1 characters and a NUL
      {40, 1, L"", 0},
      {41, 64, L"Clef \U0001D11E!", 7},  // a surrogate pair of the table is one character
  };
  for (const string_case& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<wchar_t> buffer(static_cast<std::size_t>(c.size), L'#');
    SetLastError(5);
    EXPECT_EQ(LoadStringW(module_, c.id, buffer.data(), c.size), c.result);
    EXPECT_EQ(std::wstring(buffer.data()), c.text);
    EXPECT_EQ(GetLastError(), 0u);
  }
}

TEST_F(LoadString, MissingStringsAndModules) {
  wchar_t buffer[16] = L"kept";
  // A number of an existing block that the table does not hold is an empty string.
  EXPECT_EQ(LoadStringW(module_, 1004, buffer, 16), 0);
  EXPECT_STREQ(buffer, L"");
  const struct {
    HINSTANCE instance;
    UINT id;
    int size;
    DWORD error;
  } failures[] = {
      {module_, 5000, 16, ERROR_RESOURCE_NAME_NOT_FOUND},  // no block of that number
      {nullptr, 1000, 16, ERROR_RESOURCE_TYPE_NOT_FOUND},  // the main executable has no table
      {reinterpret_cast<HINSTANCE>(0x10), 1000, 16, ERROR_MOD_NOT_FOUND},
      {module_, 1000, 0, ERROR_INVALID_PARAMETER},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.id);
    std::wcscpy(buffer, L"kept");
    EXPECT_EQ(LoadStringW(f.instance, f.id, buffer, f.size), 0);
    EXPECT_EQ(GetLastError(), f.error);
    EXPECT_STREQ(buffer, L"kept");
  }
  EXPECT_EQ(LoadStringW(module_, 1000, nullptr, 16), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The module's image keeps its version resource beside the string table.
TEST_F(LoadString, TheFixtureKeepsItsVersionResource) {
  const std::wstring path = unicode::utf8_to_wide(QEL_STRING_TABLE_FIXTURE);
  EXPECT_GT(GetFileVersionInfoSizeW(path.c_str(), nullptr), 0u);
}

// An image written as a PE file: both kinds of resource are found, each by its type.
TEST(ResourceImage, StringTablesAndTheVersionResourceLieSideBySide) {
  namespace t = testing;
  t::version_fields fields;
  fields.strings = {{"ProductId", "side-by-side"}};
  std::vector<t::resource_entry> resources = t::build_string_table({{3, "three"}, {17, "seventeen"}});
  resources.insert(resources.begin(), {16, 1, t::build_version_resource(fields)});
  ASSERT_EQ(resources.size(), 3u);  // blocks 1 and 2
  EXPECT_EQ(resources[1].name, 1u);
  EXPECT_EQ(resources[2].name, 2u);
  const auto image = t::build_resource_image(0x8664, resources);
  const std::string file =
      qel::test::write_file(qel::test::sandbox_path("both.dll"), std::string(image.begin(), image.end()));
  const std::wstring path = unicode::utf8_to_wide(file);
  std::vector<std::uint8_t> info(GetFileVersionInfoSizeW(path.c_str(), nullptr));
  ASSERT_FALSE(info.empty());
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(info.size()), info.data()));
  LPVOID value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904b0\\ProductId", &value, &length));
  EXPECT_STREQ(static_cast<const wchar_t*>(value), L"side-by-side");
  // The block of string 17 holds it at index 1, after one empty string.
  const auto& block = resources[2].bytes;
  ASSERT_GE(block.size(), 4u + 18u);
  EXPECT_EQ(block[0] | block[1] << 8, 0);
  EXPECT_EQ(block[2] | block[3] << 8, 9);
  EXPECT_EQ(unicode::utf16le_to_wide(std::string(block.begin() + 4, block.begin() + 22)), L"seventeen");
}

}  // namespace
}  // namespace qel::platform
