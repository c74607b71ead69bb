// Test hook of the storages (builds with test hooks only): told of every look-up of a (scheme,
// location) pair that found no accessor, so that a test can hold callers between the look-up
// under the shared storages lock and the one under the exclusive lock.
#pragma once

#include <string_view>

#include "qel_test_hooks.h"

#if QEL_TEST_HOOKS
namespace qel::settings_lite::testing {

// Called on the looking thread, with the storages lock held (shared on the first look of a
// getAccessor, exclusive on the second); null removes it.
using lookup_miss_hook = void (*)(std::wstring_view scheme, std::wstring_view location);
void set_lookup_miss_hook(lookup_miss_hook hook);

namespace detail {
void notify_lookup_miss(std::wstring_view scheme, std::wstring_view location);
}  // namespace detail

}  // namespace qel::settings_lite::testing
#endif  // QEL_TEST_HOOKS
