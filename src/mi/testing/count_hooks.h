// Test hook: runs between the two passes of a read of the live exportable objects (every
// thread's destroyed counts, then every thread's made counts), so that a test can make and
// destroy objects at that moment.
#pragma once

#include "qel_test_hooks.h"

#if QEL_TEST_HOOKS
namespace qel::mi::testing {

// Null: no hook.
void set_between_count_passes(void (*hook)());

}  // namespace qel::mi::testing
#endif  // QEL_TEST_HOOKS
