// Private to the platform layer: the check a function makes before doing its work. The failures
// themselves are chosen by the test-support library (testing/fault_injection.h), which installs
// itself as the source; production executables never link it, so each check stays one relaxed
// load of a null pointer.
#pragma once

#include <optional>
#include <string_view>

#include "platform/windef.h"

namespace qel::platform::detail {

// The injected error for this call of `function` on `subject`, consuming one use.
std::optional<DWORD> injected_failure(std::string_view function, std::string_view subject = {});

// Where injected failures come from: none until a source is installed.
using failure_source = std::optional<DWORD> (*)(std::string_view function, std::string_view subject);
void set_failure_source(failure_source source);

}  // namespace qel::platform::detail
