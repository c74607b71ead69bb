// The fixed order of the program's start-up work before `main`: one table, one line per step.
// Each component builds its own process-wide objects in its initializers; the program's one
// initializer (in main.cc, which runs before any library's) walks this table in order and runs
// the steps that are the table's. The others are their owners' (built by the owner's own
// initializer or on first use); no step is both the table's and its owner's.
#pragma once

#include <span>

#include "qel_test_hooks.h"

namespace qel::bugreport {

struct StaticInitStep {
  int number;           // the place in the fixed order
  const char* subject;  // what the step builds
  void (*run)();        // null: the step is its owner's
};

// The steps in their fixed order.
std::span<const StaticInitStep> StaticInitSteps();

// Runs every step that has a function, in order; once per process.
void RunStaticInitialisation();

#if QEL_TEST_HOOKS
namespace testing {
// Test hook: `recorder` hears the number of each step just before it runs (null: nobody).
void set_step_recorder(void (*recorder)(int));
}  // namespace testing
#endif

}  // namespace qel::bugreport
