// Test hook of the settings module (builds with test hooks only): a test's module behind the
// process's settings accessor. Used through settings/testing/settings_double.h.
#pragma once

#include <memory>

#include "qel_test_hooks.h"
#include "settings/settings_interface.h"

#if QEL_TEST_HOOKS
namespace qel::settings::detail {

// Installs the module to which the accessor's module forwards every operation (null: none, the
// module answers itself) and returns the one installed before.
std::shared_ptr<ISettingsModule> ExchangeSettingsModuleDelegate(std::shared_ptr<ISettingsModule> delegate);

}  // namespace qel::settings::detail
#endif  // QEL_TEST_HOOKS
