// Overwriting the first bytes of a function of this process, as the crash guard does to make
// system functions inert for everybody else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/windef.h"

namespace qel::crashguard::detail {

// Makes the `span` bytes at `code` writable with `protection`, keeps them in `saved` (when
// given), writes `count` bytes of `bytes` at the start, restores the previous protection and
// flushes the instruction cache. False, with nothing written or saved, when the protection
// cannot be changed. Code pages have no shadow memory of the thread sanitizer: its checks must
// stay out of the writes.
bool PatchCode(std::uint8_t* code, std::size_t span, const std::uint8_t* bytes, std::size_t count,
               platform::DWORD protection, std::uint8_t* saved);

}  // namespace qel::crashguard::detail
