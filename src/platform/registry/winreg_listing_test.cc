// Listings of a key's subkeys and values: each open key continues its listing from where it
// stands, so a whole listing is linear in its length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/registry_work.h"
#include "platform/winerror.h"
#include "platform/winreg.h"
#include "platform/testing/winreg_test_support.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

using testing::create_key;
using testing::set_dword;

std::wstring value_at(HKEY key, DWORD index, LSTATUS* status = nullptr) {
  wchar_t name[64];
  DWORD size = 64;
  const LSTATUS result = RegEnumValueW(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
  if (status) *status = result;
  return result == ERROR_SUCCESS ? std::wstring(name, size) : L"<" + std::to_wstring(result) + L">";
}

std::wstring sub_key_at(HKEY key, DWORD index) {
  wchar_t name[64];
  DWORD size = 64;
  const LSTATUS result = RegEnumKeyExW(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
  return result == ERROR_SUCCESS ? std::wstring(name, size) : L"<" + std::to_wstring(result) + L">";
}

// The store's work for listing every value and every subkey of a key with `count` of each.
std::uint64_t work_of_listing(const std::wstring& path, int count) {
  HKEY key = create_key(HKEY_LOCAL_MACHINE, path.c_str());
  for (int i = 0; i < count; ++i) {
    set_dword(key, (L"value" + std::to_wstring(i)).c_str(), static_cast<DWORD>(i));
    RegCloseKey(create_key(key, (L"key" + std::to_wstring(i)).c_str(), i % 2 ? REG_OPTION_VOLATILE : 0));
  }
  const std::uint64_t before = testing::registry_statement_steps();
  DWORD listed = 0;
  while (value_at(key, listed) != L"<259>") ++listed;
  EXPECT_EQ(listed, static_cast<DWORD>(count));
  for (listed = 0; sub_key_at(key, listed) != L"<259>";) ++listed;
  EXPECT_EQ(listed, static_cast<DWORD>(count));
  const std::uint64_t work = testing::registry_statement_steps() - before;
  RegCloseKey(key);
  return work;
}

// Four times the entries take about four times the work; counting rows from the first for
// every index (as the listing once did) takes sixteen times.
TEST(WinRegListing, AWholeListingIsLinearInItsLength) {
  const std::uint64_t small = work_of_listing(L"SOFTWARE\\Small", 250);
  const std::uint64_t large = work_of_listing(L"SOFTWARE\\Large", 1000);
  EXPECT_LT(large, 6 * small) << small << " steps for 250 entries, " << large << " for 1000";
}

TEST(WinRegListing, RepeatsJumpsAndChangesBetweenIndexes) {
  HKEY key = create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Walk");
  for (const wchar_t* name : {L"a", L"b", L"c", L"d"}) set_dword(key, name, 1);
  EXPECT_EQ(value_at(key, 0), L"a");
  EXPECT_EQ(value_at(key, 1), L"b");
  EXPECT_EQ(value_at(key, 1), L"b") << "the same index again, as after ERROR_MORE_DATA";
  EXPECT_EQ(value_at(key, 3), L"d") << "a jump ahead";
  EXPECT_EQ(value_at(key, 0), L"a") << "a jump back";
  ASSERT_EQ(RegDeleteValueW(key, L"b"), 0);
  EXPECT_EQ(value_at(key, 1), L"c") << "the row after the last one returned";
  set_dword(key, L"e", 1);
  EXPECT_EQ(value_at(key, 2), L"d");
  EXPECT_EQ(value_at(key, 3), L"e");
  EXPECT_EQ(value_at(key, 4), L"<259>");
  EXPECT_EQ(value_at(key, 2), L"d") << "after the end, an index counts from the first again";

  // Subkeys: the persistent ones, then the volatile ones.
  RegCloseKey(create_key(key, L"v1", REG_OPTION_VOLATILE));
  RegCloseKey(create_key(key, L"p1"));
  RegCloseKey(create_key(key, L"v2", REG_OPTION_VOLATILE));
  RegCloseKey(create_key(key, L"p2"));
  std::vector<std::wstring> names;
  for (DWORD i = 0; i < 5; ++i) names.push_back(sub_key_at(key, i));
  EXPECT_EQ(names, (std::vector<std::wstring>{L"p1", L"p2", L"v1", L"v2", L"<259>"}));
  EXPECT_EQ(sub_key_at(key, 1), L"p2");
  EXPECT_EQ(sub_key_at(key, 2), L"v1");
  EXPECT_EQ(sub_key_at(key, 2), L"v1");
  EXPECT_EQ(sub_key_at(key, 3), L"v2");

  // Two handles of one key list apart.
  HKEY other = testing::open_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Walk");
  EXPECT_EQ(value_at(key, 0), L"a");
  EXPECT_EQ(value_at(other, 2), L"d");
  EXPECT_EQ(value_at(key, 1), L"c");
  EXPECT_EQ(value_at(other, 3), L"e");
  RegCloseKey(other);
  RegCloseKey(key);
}

}  // namespace
}  // namespace qel::platform
