// The module (main executable or shared object) that contains a piece of code or data.
#pragma once

#include "platform/windef.h"

namespace qel::root {

// The module whose image holds `address`, without raising its reference count; null for an
// address inside the calling code (this library's copy, so the module that links it). Null when
// the lookup fails.
platform::HMODULE get_module_handle_from_address(const void* address);

}  // namespace qel::root
