// Private to the platform layer: the check a function makes before doing its work.
#pragma once

#include <optional>
#include <string_view>

#include "platform/windef.h"

namespace qel::platform::detail {

// The injected error for this call of `function` on `subject`, consuming one use.
std::optional<DWORD> injected_failure(std::string_view function, std::string_view subject = {});

}  // namespace qel::platform::detail
