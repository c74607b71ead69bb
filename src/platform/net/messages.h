// Private to the platform layer: the texts of the 12xxx errors.
#pragma once

#include "platform/windef.h"

namespace qel::platform::net {

// The text of an HTTP client error, or null for a code outside its table.
const wchar_t* winhttp_message(DWORD code);

}  // namespace qel::platform::net
