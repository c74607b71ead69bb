/*
 * Converts between UTF-8 and wide strings behind the Windows calls. Each function checks its
 * arguments, settles the input length, converts into a temporary string and hands that to deliver,
 * which either reports the size needed or copies the result.
 */
#include "platform/stringapiset.h"

#include <cstring>
#include <cwchar>
#include <string>

#include "platform/detail/posix.h"
#include "platform/unicode.h"

namespace qel::platform {
namespace {

// CP_ACP is accepted as another name for UTF-8.
bool supported(UINT code_page) { return code_page == CP_UTF8 || code_page == CP_ACP; }

// Counts are in elements, not bytes. A null buffer or zero capacity is a size query; a buffer that
// is too small gets nothing written and the result is 0.
template <typename Out>
int deliver(const Out& converted, typename Out::value_type* buffer, int capacity) {
  const auto needed = static_cast<int>(converted.size());
  if (buffer == nullptr || capacity == 0) return needed;
  if (capacity < needed) return detail::fail_with(ERROR_INSUFFICIENT_BUFFER), 0;
  std::memcpy(buffer, converted.data(), converted.size() * sizeof(typename Out::value_type));
  return needed;
}

}  // namespace

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int count, LPWSTR wide,
                        int wide_count) {
  if (!supported(code_page) || flags != 0 || text == nullptr || count == 0 || count < -1 ||
      wide_count < 0)
    return detail::fail_with(ERROR_INVALID_PARAMETER), 0;
  // -1 converts the terminator too, as the original does.
  const std::size_t length = count == -1 ? std::strlen(text) + 1 : static_cast<std::size_t>(count);
  return deliver(unicode::utf8_to_wide(std::string_view(text, length)), wide, wide_count);
}

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int count, LPSTR text,
                        int text_count, LPCSTR default_char, BOOL* used_default) {
  // Replacement characters are not supported, so passing either of the last two arguments is an
  // error.
  if (!supported(code_page) || flags != 0 || wide == nullptr || count == 0 || count < -1 ||
      text_count < 0 || default_char != nullptr || used_default != nullptr)
    return detail::fail_with(ERROR_INVALID_PARAMETER), 0;
  // With -1, L"abc" has length 4, terminator included; an explicit count adds none.
  const std::size_t length = count == -1 ? std::wcslen(wide) + 1 : static_cast<std::size_t>(count);
  return deliver(unicode::wide_to_utf8(std::wstring_view(wide, length)), text, text_count);
}

}  // namespace qel::platform
