// Helpers of the installer-state tests: registry values in the sandbox's store, files with
// explicit last-write times, and the running test product's keys.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/winreg.h"
#include "platform/testing/winreg_test_support.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::kalvik::testing {

namespace p = qel::platform;

// The test executables run as the product "lumiscan-qx".
inline const wchar_t* const kProductKey = L"SOFTWARE\\Lumiscan\\Brenvale";
inline const wchar_t* const kPersistentStorageKey = L"LumiscanPersistentStorage";

inline void put(p::HKEY root, const std::wstring& path, const wchar_t* name, p::DWORD type, const std::string& bytes,
                p::DWORD options = p::REG_OPTION_NON_VOLATILE) {
  p::HKEY key = p::testing::create_key(root, path.c_str(), options);
  ASSERT_EQ(p::testing::set_bytes(key, name, type, bytes), 0);
  p::RegCloseKey(key);
}
inline void put_text(const std::wstring& path, const wchar_t* name, const std::wstring& text,
                     p::HKEY root = p::HKEY_LOCAL_MACHINE) {
  put(root, path, name, p::REG_SZ, p::testing::utf16z(text));
}
inline void put_dword(const std::wstring& path, const wchar_t* name, std::uint32_t value,
                      p::HKEY root = p::HKEY_LOCAL_MACHINE, p::DWORD options = p::REG_OPTION_NON_VOLATILE) {
  put(root, path, name, p::REG_DWORD, std::string(reinterpret_cast<const char*>(&value), sizeof value), options);
}

inline std::wstring in_sandbox(const std::string& relative) { return root::to_wide(qel::test::sandbox_path(relative)); }

// Sets a file's last-write time to `seconds` since 1970.
inline void set_write_time(const std::string& path, std::int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A file of UTF-8 text turned into UTF-16LE with a byte-order mark.
inline std::string utf16_with_bom(const std::string& utf8) {
  return std::string("\xFF\xFE", 2) + root::to_utf16le(root::to_wide(utf8));
}

}  // namespace qel::kalvik::testing
