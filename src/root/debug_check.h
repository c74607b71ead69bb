// Checks of what code relies on in place of a lock ("only this thread touches X", "one pass at a
// time"): compiled into Debug builds and into every build with tests, so that a broken
// assumption stops a test at the place it breaks instead of corrupting memory in a user's
// process. A release build (no tests, NDEBUG) evaluates nothing.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "qel_test_hooks.h"

#if !defined(NDEBUG) || QEL_TEST_HOOKS
#define QEL_DEBUG_CHECKS 1
#else
#define QEL_DEBUG_CHECKS 0
#endif

namespace qel::debug {

// Writes what was assumed and where to the standard error, then aborts.
[[noreturn]] inline void check_failed(const char* assumption, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: broken assumption: %s\n", file, line, assumption);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qel::debug

#if QEL_DEBUG_CHECKS
// Aborts with `assumption` (a text literal) when `condition` is false.
#define QEL_DEBUG_CHECK(condition, assumption) \
  ((condition) ? static_cast<void>(0) : ::qel::debug::check_failed(assumption, __FILE__, __LINE__))
#else
#define QEL_DEBUG_CHECK(condition, assumption) static_cast<void>(0)
#endif
