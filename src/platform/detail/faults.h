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
bool failure_source_installed();

// The same for a call on an open file: its path, a copy taken under the object's lock, is only
// read when a source is installed, since reads and writes (each log line) make this check.
template <typename Object>
std::optional<DWORD> injected_failure_on(std::string_view function, const Object& object) {
  if (!failure_source_installed()) return std::nullopt;
  return injected_failure(function, object.path());
}

// Where injected failures come from: none until a source is installed.
using failure_source = std::optional<DWORD> (*)(std::string_view function, std::string_view subject);
void set_failure_source(failure_source source);

}  // namespace qel::platform::detail
