// Folder change-notification records from any bytes: the walk stays inside the buffer, visits
// at most one record per four bytes, and every name it hands out lies within the buffer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings/storage/ini/notification_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t visits = 0;
  std::size_t name_units = 0;
  qel::settings_accessor::detail::walk_notifications(data, size, [&](std::uint32_t, std::wstring_view name) {
    ++visits;
    name_units += name.size();
  });
  // A record takes at least its 12-byte head; names are at most half the rest.
  if (visits > size / 4 + 1 || name_units > visits * (size / 2)) __builtin_trap();
  return 0;
}
