/*
 * Keeps one look-up hook for the whole process in an atomic, loaded once per miss, so the null
 * test and the call use the same pointer.
 */
#include "settings/storage/storages_test_hook.h"

#if QEL_TEST_HOOKS
#include <atomic>

namespace qel::settings_lite::testing {
namespace {

std::atomic<lookup_miss_hook> g_lookup_miss_hook{nullptr};

}  // namespace

void set_lookup_miss_hook(lookup_miss_hook hook) { g_lookup_miss_hook.store(hook); }

namespace detail {

void notify_lookup_miss(std::wstring_view scheme, std::wstring_view location) {
  if (const auto hook = g_lookup_miss_hook.load()) hook(scheme, location);
}

}  // namespace detail
}  // namespace qel::settings_lite::testing
#endif  // QEL_TEST_HOOKS
