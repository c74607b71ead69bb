// Helpers of the registry tests (platform and root): small wrappers that fail the test on error.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/unicode.h"
#include "platform/winreg.h"
#include "sandbox.h"

namespace qel::platform::testing {

inline HKEY create_key(HKEY root, const wchar_t* path, DWORD options = 0, REGSAM access = KEY_ALL_ACCESS,
                       DWORD* disposition = nullptr) {
  HKEY key = nullptr;
  const LSTATUS status = RegCreateKeyExW(root, path, 0, nullptr, options, access, nullptr, &key, disposition);
  EXPECT_EQ(status, 0) << "creating " << unicode::wide_to_utf8(path);
  return key;
}

inline HKEY open_key(HKEY root, const wchar_t* path, REGSAM access = KEY_ALL_ACCESS) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(root, path, 0, access, &key), 0) << "opening " << unicode::wide_to_utf8(path);
  return key;
}

inline std::string utf16z(const std::wstring& text) { return unicode::wide_to_utf16le(text) + std::string(2, '\0'); }

inline LSTATUS set_bytes(HKEY key, const wchar_t* name, DWORD type, const std::string& bytes) {
  return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                        static_cast<DWORD>(bytes.size()));
}

inline void set_dword(HKEY key, const wchar_t* name, DWORD value) {
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value), 0);
}

// The value's bytes, or nothing with the status in *status.
inline std::string query_bytes(HKEY key, const wchar_t* name, DWORD* type = nullptr, LSTATUS* status = nullptr) {
  DWORD size = 0;
  LSTATUS rc = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
  std::string bytes(size, '\0');
  if (rc == 0) rc = RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<BYTE*>(bytes.data()), &size);
  if (status != nullptr) *status = rc;
  bytes.resize(rc == 0 ? size : 0);
  return bytes;
}

// Runs regtool (built beside the tests) with the arguments, in a child process that inherits the
// test's QEL_ROOT; returns its output and the exit status in *status.
inline std::string regtool_path() {
  const char* build = std::getenv("QEL_TEST_BINARY_DIR");
  return std::string(build ? build : ".") + "/tests/support/regtool";
}

inline std::string regtool(const std::string& arguments, int* status = nullptr) {
  return qel::test::run_command(regtool_path() + " " + arguments, status);
}

}  // namespace qel::platform::testing
