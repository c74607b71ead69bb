// Test hook: how many samples of a thread's times runs took in this process (two a measured run:
// a system call each), so that a test can tell that a run nobody measures takes none.
#pragma once

#include <cstdint>

#include "qel_test_hooks.h"

#if QEL_TEST_HOOKS
namespace qel::tasklib::testing {

std::uint64_t run_samples_taken();

}  // namespace qel::tasklib::testing
#endif  // QEL_TEST_HOOKS
