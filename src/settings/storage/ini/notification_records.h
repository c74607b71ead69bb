// The walk over a folder's change-notification records (FILE_NOTIFY_INFORMATION): bytes filled
// by the system, read with every offset and length checked against the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace qel::settings_accessor::detail {

// Calls `visit` (action, name) for each record from the start of the buffer until a record whose
// NextEntryOffset is 0. A record that does not fit the buffer, or a next offset that is not
// DWORD-aligned, overlaps the record or leaves the buffer, ends the walk: false then, with the
// records before it visited.
bool walk_notifications(const std::uint8_t* data, std::size_t size,
                        const std::function<void(std::uint32_t action, std::wstring_view name)>& visit);

}  // namespace qel::settings_accessor::detail
