/*
 * Runs the registry helpers against the platform layer's registry, then checks that the
 * configuration code sees the same stored values. Each test creates the keys it needs through
 * RegOpenKeyByName with a created slot and fills them with set_string or RegSetValueExW. The
 * expected numbers are Windows error codes: 2 for a missing key or value, 87 for a bad parameter
 * and 234 for data larger than the buffer.
 */
#include "root/legacy/legacy_registry.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/winerror.h"
#include "root/legacy/legacy_config.h"
#include "root/legacy/legacy_folders.h"
#include "root/text.h"

namespace qel::root {
namespace {

using namespace qel::platform;

// Stores the text as UTF-16LE with a two-byte terminator, which RegQueryString has to strip again
// for the comparisons to hold. A failed ASSERT here leaves only this helper, not the calling test.
void set_string(HKEY key, const wchar_t* name, const std::wstring& text) {
  const std::string bytes = to_utf16le(text) + std::string(2, '\0');
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                           static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
}

// The first call must find no such key and create it; the same call again must open the existing
// one and clear the flag. Later calls pass no created slot, so a missing key gives 2 and is not
// made.
TEST(LegacyRegistry, OpenByRootNameAndCreate) {
  HKEY key = nullptr;
  bool created = false;
  ASSERT_EQ(RegOpenKeyByName(nullptr, L"HKEY_LOCAL_MACHINE", L"Software\\Test", KEY_ALL_ACCESS, &key, &created), 0u);
  EXPECT_TRUE(created);
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyByName(nullptr, L"HKEY_LOCAL_MACHINE", L"Software\\Test", KEY_ALL_ACCESS, &key, &created), 0u);
  EXPECT_FALSE(created);
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyByName(HKEY_LOCAL_MACHINE, nullptr, L"Software\\Test", KEY_READ, &key), 0u);
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyByName(nullptr, L"HKEY_LOCAL_MACHINE", L"Software\\Missing", KEY_READ, &key), 2u);
  EXPECT_EQ(RegOpenKeyByName(nullptr, L"hkey_local_machine", L"Software", KEY_READ, &key), 87u);  // exact names
  EXPECT_EQ(RegOpenKeyByName(nullptr, L"HKLM", L"Software", KEY_READ, &key), 87u);
  EXPECT_EQ(RegOpenKeyByName(HKEY_LOCAL_MACHINE, nullptr, nullptr, KEY_READ, &key), 87u);
  EXPECT_EQ(RegOpenKeyByName(HKEY_LOCAL_MACHINE, nullptr, L"Software", KEY_READ, nullptr), 87u);
}

TEST(LegacyRegistry, StringsShortLongAndMissing) {
  HKEY key = nullptr;
  bool created = false;
  ASSERT_EQ(
      RegOpenKeyByName(HKEY_LOCAL_MACHINE, nullptr, L"Software\\BEXAL Software\\Bexal", KEY_ALL_ACCESS, &key, &created),
      0u);
  const std::wstring long_text(700, L'\u00E9');  // 1,400 bytes: beyond the first read
  set_string(key, L"DataFolder", L"/srv/data");
  set_string(key, L"Long", long_text);
  const DWORD one = 1;
  RegSetValueExW(key, L"UseRegistry", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one));
  std::wstring value;
  EXPECT_EQ(RegQueryString(key, L"DataFolder", &value), 0u);
  EXPECT_EQ(value, L"/srv/data");
  EXPECT_EQ(RegQueryString(key, L"Long", &value), 0u);
  EXPECT_EQ(value, long_text);
  EXPECT_EQ(RegQueryString(key, L"Missing", &value), 2u);
  std::uint32_t number = 0;
  EXPECT_EQ(RegQueryDword(key, L"UseRegistry", &number), 0u);
  EXPECT_EQ(number, 1u);
  // "/srv/data" takes 9 * 2 + 2 = 20 bytes, too many for the 4-byte slot, so the query itself
  // fails with 234 before the size check that would give 13.
  EXPECT_EQ(RegQueryDword(key, L"DataFolder", &number), 234u);
  RegCloseKey(key);

  // The configuration reads the same values through its machine access.
  detail::reset_system_access();
  EXPECT_EQ(detail::system_access().machine_string(L"Software\\BEXAL Software\\Bexal", L"DataFolder"), L"/srv/data");
  EXPECT_EQ(detail::system_access().machine_dword(L"Software\\BEXAL Software\\Bexal", L"UseRegistry"), 1u);
  EXPECT_TRUE(detail::system_access().machine_key_exists(L"Software\\BEXAL Software"));
  // An absent key yields an empty optional, distinct from a value that is present but empty.
  EXPECT_FALSE(detail::system_access().machine_string(L"Software\\Nobody", L"DataFolder").has_value());
}

TEST(LegacyRegistry, BrandFromInstallFolderValue) {
  HKEY key = nullptr;
  bool created = false;
  ASSERT_EQ(
      RegOpenKeyByName(HKEY_LOCAL_MACHINE, nullptr, L"Software\\BEXAL Software\\Lumen", KEY_ALL_ACCESS, &key, &created),
      0u);
  set_string(key, L"ProgramFolder", L"/opt/lumen");
  RegCloseKey(key);
  detail::brand_inputs inputs = detail::current_brand_inputs();
  // Replaces the real executable path with one below the folder just stored in ProgramFolder, so
  // the match does not depend on where the test program lies.
  inputs.executable_path = L"/opt/lumen/bin/bugreport";
  EXPECT_EQ(detail::match_brand(inputs), 3);
}

}  // namespace
}  // namespace qel::root
