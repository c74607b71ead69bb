/*
 * Exercises the marker functions through the registry under HKEY_LOCAL_MACHINE, and tells volatile
 * from persistent keys with a probe of its own instead of the code under test. The tests set up
 * the root as volatile, persistent or not at all, then check return values, the keys left behind
 * and, for the root probe, the log. They share one root path, and the check for a missing root
 * relies on starting without it.
 */
#include "kalvik/volatile_keys.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kalvik/testing/installer_fixture.h"
#include "log/testing/log_capture.h"
#include "platform/winerror.h"
#include "root/registry.h"
#include "root/text.h"

namespace qel::kalvik {
namespace {

namespace p = qel::platform;
using namespace testing;

const std::wstring kRoot = L"SOFTWARE\\Vantrel_Volatile";

std::wstring marker_key(const std::wstring& product) { return kRoot + L"\\" + product; }

// A key is volatile when the store refuses a persistent child below it.
bool is_volatile(const std::wstring& path) {
  p::HKEY parent = p::testing::open_key(p::HKEY_LOCAL_MACHINE, path.c_str());
  p::HKEY child = nullptr;
  const p::LSTATUS status =
      p::RegCreateKeyExW(parent, L"probe", 0, nullptr, 0, p::KEY_ALL_ACCESS, nullptr, &child, nullptr);
  // On a persistent parent the probe succeeds and has to be deleted, or it would appear in later
  // subkey lists.
  if (child != nullptr) {
    p::RegCloseKey(child);
    p::RegDeleteTreeW(parent, L"probe");
  }
  p::RegCloseKey(parent);
  return status == static_cast<p::LSTATUS>(p::ERROR_CHILD_MUST_BE_VOLATILE);
}

std::vector<std::wstring> subkeys(const std::wstring& path) {
  std::vector<std::wstring> names = registry::enum_subkeys(registry::key_location(p::HKEY_LOCAL_MACHINE, path));
  // Sorted so that the comparisons with literal lists do not depend on the enumeration order.
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::wstring& path) {
  return registry::key_exists(registry::key_location(p::HKEY_LOCAL_MACHINE, path));
}

std::uint32_t dword(const std::wstring& path, const wchar_t* name = L"") {
  return registry::get_dword(registry::key_location(p::HKEY_LOCAL_MACHINE, path), name);
}

TEST(VolatileFlag, OnlyOneCounts) {
  // Created volatile up front, so the queries below have nothing to rebuild.
  p::RegCloseKey(p::testing::create_key(p::HKEY_LOCAL_MACHINE, kRoot.c_str(), p::REG_OPTION_VOLATILE));
  EXPECT_FALSE(IsVolatileFlagSet(L"lumiscan-qx", L"")) << "no marker";
  // The value 2 tells a comparison with 1 from a mere test for non-zero.
  for (const auto& [value, set] : {std::pair{0u, false}, {1u, true}, {2u, false}}) {
    SCOPED_TRACE(value);
    put_dword(marker_key(L"lumiscan-qx"), nullptr, value, p::HKEY_LOCAL_MACHINE, p::REG_OPTION_VOLATILE);
    EXPECT_EQ(IsVolatileFlagSet(L"lumiscan-qx", L""), set);
  }
  put_dword(marker_key(L"lumiscan-qx"), L"Reboot", 1, p::HKEY_LOCAL_MACHINE, p::REG_OPTION_VOLATILE);
  EXPECT_TRUE(IsVolatileFlagSet(L"lumiscan-qx", L"Reboot"));
  put(p::HKEY_LOCAL_MACHINE, marker_key(L"lumiscan-qx"), L"Text", p::REG_SZ, p::testing::utf16z(L"1"),
      p::REG_OPTION_VOLATILE);
  EXPECT_FALSE(IsVolatileFlagSet(L"lumiscan-qx", L"Text")) << "not a DWORD";
  EXPECT_TRUE(is_volatile(kRoot));
}

TEST(VolatileRoot, TestLeavesNoKeyBehind) {
  EXPECT_FALSE(TestVolatileRoot(p::HKEY_LOCAL_MACHINE).valid) << "no root";
  EXPECT_FALSE(exists(kRoot));

  log::test::log_capture capture;
  // If this parent were missing, creating the volatile root would make it volatile as well, and
  // the persistent root needed further down would be refused.
  p::RegCloseKey(p::testing::create_key(p::HKEY_LOCAL_MACHINE, L"SOFTWARE"));  // persistent, as on any machine
  p::RegCloseKey(p::testing::create_key(p::HKEY_LOCAL_MACHINE, kRoot.c_str(), p::REG_OPTION_VOLATILE));
  VolatileTestResult result = TestVolatileRoot(p::HKEY_LOCAL_MACHINE);
  EXPECT_TRUE(result.valid);
  EXPECT_TRUE(result.is_volatile);
  EXPECT_TRUE(subkeys(kRoot).empty());
  EXPECT_EQ(capture.messages("debug", "vantrel_fwk"), std::vector<std::string>{"Vantrel_Volatile is volatile"});

  // Whether a key is volatile is fixed when it is created, so the root is deleted and made anew
  // for the persistent case.
  registry::delete_key(registry::key_location(p::HKEY_LOCAL_MACHINE, kRoot), false);
  p::RegCloseKey(p::testing::create_key(p::HKEY_LOCAL_MACHINE, kRoot.c_str()));
  result = TestVolatileRoot(p::HKEY_LOCAL_MACHINE);
  EXPECT_TRUE(result.valid);
  EXPECT_FALSE(result.is_volatile);
  EXPECT_TRUE(subkeys(kRoot).empty()) << "the test key is deleted again";
  // Messages are picked by level, so the debug line of the earlier probe does not show up here.
  EXPECT_EQ(capture.messages("error", "vantrel_fwk"), std::vector<std::string>{"Vantrel_Volatile is NOT volatile!!!"});
}

// The mended fault: the rebuilt markers keep the values they had (a cleared marker stays 0),
// where the rebuild used to set each of them to 1.
TEST(VolatileRoot, PersistentRootIsRebuiltAsVolatileWithItsMarkers) {
  // Two of these keys have a DWORD default value and must survive, one of them with an extra text
  // value. The other two must go: one has no default value, and the other holds 1 only as text.
  put_dword(marker_key(L"set"), nullptr, 1);
  put_text(marker_key(L"set"), L"Note", L"kept");
  put_dword(marker_key(L"cleared"), nullptr, 0);
  put_text(marker_key(L"no-default"), L"Other", L"x");
  put_text(marker_key(L"text-default"), nullptr, L"1");
  // With a volatile root no rebuild would take place, and the checks below would prove nothing
  // about it.
  ASSERT_FALSE(is_volatile(kRoot));

  // One query for a single product rebuilds the whole root, so the other product's key is checked
  // afterwards too.
  EXPECT_TRUE(IsVolatileFlagSet(L"set", L"")) << "read before the repair";
  EXPECT_TRUE(is_volatile(kRoot));
  EXPECT_EQ(subkeys(kRoot), (std::vector<std::wstring>{L"cleared", L"set"}));
  EXPECT_EQ(dword(marker_key(L"set")), 1u);
  EXPECT_EQ(registry::get_string(registry::key_location(p::HKEY_LOCAL_MACHINE, marker_key(L"set")), L"Note"), L"kept");
  EXPECT_EQ(dword(marker_key(L"cleared")), 0u);
  EXPECT_TRUE(is_volatile(marker_key(L"set")));
  EXPECT_FALSE(IsVolatileFlagSet(L"cleared", L""));
  EXPECT_TRUE(is_volatile(kRoot)) << "stays volatile";
}

TEST(VolatileRoot, RecreatedEntryWithoutValuesIsAMarkerOfOne) {
  // No root is created beforehand, so this call has to bring up both the root and the entry as
  // volatile keys.
  RecreateVolatileEntry(p::HKEY_LOCAL_MACHINE, L"lumiscan-qx", L"Pending");
  EXPECT_TRUE(is_volatile(kRoot));
  EXPECT_EQ(dword(marker_key(L"lumiscan-qx"), L"Pending"), 1u);
}

}  // namespace
}  // namespace qel::kalvik
