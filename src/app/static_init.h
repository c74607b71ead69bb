// The fixed order of the program's start-up work before `main`: one table, one line per step.
// Each component builds its own process-wide objects in its initializers; the program's one
// initializer (in main.cc) walks this table in order and makes every step whose subject exists
// happen now, so that the order below holds whatever order the linker gave the components.
// Every step is idempotent: a subject already built by its component is left as it is.
#pragma once

#include <span>

namespace qel::bugreport {

struct StaticInitStep {
  int number;           // the place in the fixed order
  const char* subject;  // what the step builds
  void (*run)();        // null: the subject does not exist in this program yet (pending)
};

// The steps in their fixed order.
std::span<const StaticInitStep> StaticInitSteps();

// Runs every step that has a subject, in order; once per process.
void RunStaticInitialisation();

}  // namespace qel::bugreport
