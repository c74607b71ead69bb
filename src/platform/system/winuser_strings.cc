// LoadStringW: string tables are RT_STRING resources of 16 strings each, block (id / 16) + 1
// holding string id % 16; each string is a 16-bit length and that many UTF-16 units.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/detail/posix.h"
#include "platform/errhandlingapi.h"
#include "platform/libloaderapi.h"
#include "platform/system/pe_resources.h"
#include "platform/unicode.h"
#include "platform/winerror.h"
#include "platform/winuser.h"

namespace qel::platform {
namespace {

constexpr UINT kStringsPerBlock = 16;

// The module's file, as the dynamic linker knows it.
bool module_file(HINSTANCE instance, std::string& path) {
  char buffer[4096];
  const DWORD length = GetModuleFileNameA(instance, buffer, sizeof buffer);
  if (length == 0 || length >= sizeof buffer) return false;
  path.assign(buffer, length);
  return true;
}

// String `index` of a block, or false when the block ends first.
bool string_in_block(const std::vector<std::uint8_t>& block, UINT index, std::u16string& text) {
  std::size_t at = 0;
  for (UINT i = 0;; ++i) {
    if (at + 2 > block.size()) return false;
    const std::size_t length = block[at] | block[at + 1] << 8;
    at += 2;
    if (block.size() - at < length * 2) return false;
    if (i == index) {
      text.resize(length);
      for (std::size_t k = 0; k < length; ++k)
        text[k] = static_cast<char16_t>(block[at + 2 * k] | block[at + 2 * k + 1] << 8);
      return true;
    }
    at += length * 2;
  }
}

}  // namespace

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size) {
  if (buffer == nullptr || size <= 0) return detail::fail_with(ERROR_INVALID_PARAMETER), 0;
  std::string path;
  if (!module_file(instance, path)) return detail::fail_with(ERROR_MOD_NOT_FOUND), 0;
  std::vector<std::uint8_t> block;
  if (DWORD error = detail::read_file_resource(path, detail::kRtString, id / kStringsPerBlock + 1, block))
    return detail::fail_with(error), 0;
  std::u16string units;
  if (!string_in_block(block, id % kStringsPerBlock, units)) return detail::fail_with(ERROR_RESOURCE_NAME_NOT_FOUND), 0;
  const std::wstring text = unicode::utf16_to_wide(units);
  const std::size_t count = std::min(text.size(), static_cast<std::size_t>(size) - 1);
  std::copy_n(text.data(), count, buffer);
  buffer[count] = L'\0';
  SetLastError(ERROR_SUCCESS);
  return static_cast<int>(count);
}

}  // namespace qel::platform
