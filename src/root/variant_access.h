// The error of using an empty variant, raised out of line by the settings components (and the
// registry key argument, which is such a variant).
#pragma once

namespace qel::settings_accessor::detail {
// Throws std::bad_variant_access.
[[noreturn]] void throw_bad_variant_access();
}  // namespace qel::settings_accessor::detail

namespace qel::settings_lite::detail {
// Throws std::bad_variant_access.
[[noreturn]] void throw_bad_variant_access();
}  // namespace qel::settings_lite::detail
