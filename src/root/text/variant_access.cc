/*
 * Throws std::bad_variant_access from one place: the settings_lite function forwards to the
 * settings_accessor one instead of throwing itself.
 */
#include "root/variant_access.h"

#include <variant>

namespace qel::settings_accessor::detail {
void throw_bad_variant_access() { throw std::bad_variant_access(); }
}  // namespace qel::settings_accessor::detail

namespace qel::settings_lite::detail {
void throw_bad_variant_access() { settings_accessor::detail::throw_bad_variant_access(); }
}  // namespace qel::settings_lite::detail
