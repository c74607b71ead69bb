/*
 * Copies a text into a caller's buffer, cut where needed to leave room for the NUL.
 */
#include "settings/caller_buffer.h"

#include <algorithm>

#include "settings/settings_interface.h"

namespace qel::settings {

std::uint32_t CopyToCallerBuffer(std::wstring_view text, wchar_t* buffer, std::size_t size) {
  if (size == 0) return result_code::buffer_too_small;
  const std::size_t count = std::min(text.size(), size - 1);
  std::copy_n(text.data(), count, buffer);
  buffer[count] = L'\0';
  // Strictly less, because the NUL takes a place: "abc" needs size 4.
  return text.size() < size ? result_code::success : result_code::buffer_too_small;
}

}  // namespace qel::settings
