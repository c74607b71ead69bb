// Test hook: tells a test, on the thread that ends it, that the last live use of a data-type
// registration has ended (its count reached 0 and its event is set), so that a test can hold
// that thread there while a release of the registration goes on. Production code never sets it.
#pragma once

#include "qel_test_hooks.h"

#if QEL_TEST_HOOKS
namespace qel::serialization::testing {

// Null removes it.
using use_ended_hook = void (*)();
void set_use_ended_hook(use_ended_hook hook);

}  // namespace qel::serialization::testing
#endif  // QEL_TEST_HOOKS
