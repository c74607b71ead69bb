/*
 * Steps through a packed buffer of records, each a 12-byte head and a UTF-16LE name, and hands
 * each one to a callback once its length has been checked against the bytes left.
 */
#include "settings/storage/ini/notification_records.h"

#include <cstring>
#include <string>

#include "root/text.h"

namespace qel::settings_accessor::detail {
namespace {

constexpr std::size_t kHead = 12;  // NextEntryOffset, Action, FileNameLength

std::uint32_t read32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

bool walk_notifications(const std::uint8_t* data, std::size_t size,
                        const std::function<void(std::uint32_t, std::wstring_view)>& visit) {
  std::size_t at = 0;
  for (;;) {
    // The size test comes first because size - kHead would wrap for a shorter buffer; past this
    // line the subtraction in the name check cannot wrap either.
    if (size < kHead || at > size - kHead) return false;
    const std::uint32_t next = read32(data + at);
    const std::uint32_t action = read32(data + at + 4);
    const std::uint32_t name_bytes = read32(data + at + 8);
    if (name_bytes > size - at - kHead) return false;
    const std::wstring name =
        root::from_utf16le(std::string_view(reinterpret_cast<const char*>(data + at + kHead), name_bytes));
    // Runs before the next offset is checked, so a record with a bad offset is still reported.
    visit(action, name);
    if (next == 0) return true;
    // Records are DWORD-aligned and never overlap.
    if (next % 4 != 0 || next < kHead + name_bytes || next > size - at) return false;
    at += next;
  }
}

}  // namespace qel::settings_accessor::detail
