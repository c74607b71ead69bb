// The text the system keeps for a Windows error code (FormatMessageW), for messages that name a
// failure in words.
#pragma once

#include <cstdint>
#include <string>

namespace qel::root {

// The text of `code` from the message table of `module` (null: the system's own), without the
// line end it comes with; empty when the table has none.
std::wstring system_message(std::uint32_t code, const void* module = nullptr);

}  // namespace qel::root
