// The older layer's brand of the installation, device names and configuration folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/windef.h"
#include "qel_test_hooks.h"

namespace qel::root {

// One brand of the maker: product registry key (under HKEY_LOCAL_MACHINE), the value holding
// the install folder, the three-letter prefix of device and module names, the brand word, the
// settings ini file and a further short form that recognises the brand's file names.
struct brand_row {
  const wchar_t* product_key;
  const wchar_t* folder_value;
  const wchar_t* prefix;
  const wchar_t* word;
  const wchar_t* ini_name;
  const wchar_t* short_form;
};
inline constexpr int kBrandRows = 4;
const brand_row& brand(int row);

// The detected brand; row -1 and empty texts when none was detected.
struct brand_record {
  int row = -1;
  std::wstring prefix, word, ini_name;
};
brand_record detected_brand();

// Detects the brand (once found, remembered for the process; a failed detection is tried again
// on the next call) and copies its product key (row 0's when none matched) into the buffer of
// `size` characters (at most 256). 0, 87 for a missing buffer, 122 when it does not fit.
std::uint32_t GetProductRegistryKey(wchar_t* buffer, std::size_t size);

// "qelSP" and friends with the detected brand's prefix; a leading "\\.\" or "\\?\" is kept.
std::wstring FormatDeviceName(std::wstring_view name);

// Opens a device of the installed product. None of the product's devices (the self-protection
// driver, the file-system filter proxy, the journal tracker) exists on Linux and the platform
// layer has no device namespace: every open reports the device missing (INVALID_HANDLE_VALUE,
// last error 2), so that the callers take their documented fallbacks.
platform::HANDLE OpenDevice(const std::wstring& name, platform::DWORD access, platform::DWORD share,
                            platform::DWORD disposition, platform::DWORD flags);

namespace detail {

// What brand detection looks at: the executable's path, the path of the module holding the
// library's code, and a reader of a row's install folder (nullopt when the value is missing).
struct brand_inputs {
  std::wstring executable_path;
  std::wstring library_path;
  std::function<std::optional<std::wstring>(int row)> install_folder;
};
brand_inputs current_brand_inputs();
// The matching row, -1 when none matches.
int match_brand(const brand_inputs& inputs);
// Runs detection on the given inputs (as GetProductRegistryKey does on the process's own).
void detect_brand_from(const brand_inputs& inputs);
#if QEL_TEST_HOOKS
// Forgets the detected brand (tests).
void forget_brand();
#endif  // QEL_TEST_HOOKS
std::wstring format_device_name(std::wstring_view name, const brand_record& brand);

}  // namespace detail
}  // namespace qel::root
