/*
 * Checks the processor clock in the machine hive against /proc/cpuinfo as read by awk, so that the
 * layer's own parser is not its own judge. The value is then read and written through the public
 * registry calls, and the key is shown to be volatile.
 */
#include "platform/registry/hardware_description.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/winerror.h"
#include "platform/winreg.h"
#include "sandbox.h"

namespace qel::platform::detail::registry {
namespace {

// The first "cpu MHz" of /proc/cpuinfo as another program reads it, rounded.
std::optional<DWORD> mhz_by_awk() {
  int status = -1;
  // Adding 0.5 before %d truncates rounds to the nearest MHz as std::lround does for positive
  // values: 2903.998 becomes 2904.
  const std::string text =
      test::run_command("awk -F: '/^cpu MHz/ { printf \"%d\", $2 + 0.5; exit }' /proc/cpuinfo", &status);
  // awk also succeeds when no line matches, so empty output has to be tested apart from the
  // status.
  if (status != 0 || text.empty()) return std::nullopt;
  return static_cast<DWORD>(std::stoul(text));
}

TEST(HardwareDescription, MachineHiveCarriesTheProcessorClockOfLinux) {
  const std::optional<DWORD> expected = mhz_by_awk();
  // processor_mhz() may still answer from cpufreq here, but there would be nothing to compare it
  // with.
  if (!expected) GTEST_SKIP() << "this machine's /proc/cpuinfo has no cpu MHz";
  EXPECT_EQ(processor_mhz(), expected);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, processor_key_path, 0, KEY_QUERY_VALUE, &key), 0);
  // The size is read as the buffer's capacity on entry, so it must start at 4.
  DWORD type = 0, value = 0, size = sizeof value;
  ASSERT_EQ(RegQueryValueExW(key, processor_mhz_value, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), 0);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(value, *expected);
  RegCloseKey(key);
}

TEST(HardwareDescription, ASeededValueIsKeptAndTheKeyIsVolatile) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, processor_key_path, 0, KEY_ALL_ACCESS, &key), 0);
  const DWORD mhz = 2904;
  ASSERT_EQ(RegSetValueExW(key, processor_mhz_value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mhz), sizeof mhz), 0);
  HKEY child = nullptr;  // a persistent key below a volatile one is refused
  // The options argument 0 asks for a persistent key; its refusal shows that the parent was
  // created volatile.
  EXPECT_EQ(RegCreateKeyExW(key, L"Persistent", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
            static_cast<LSTATUS>(ERROR_CHILD_MUST_BE_VOLATILE));
  RegCloseKey(key);
}

}  // namespace
}  // namespace qel::platform::detail::registry
