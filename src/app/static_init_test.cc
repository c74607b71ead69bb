// The start-up table and the program's end, seen from a twin of the program in a child process.
#include "app/static_init.h"

#include <gtest/gtest.h>

#include <string>

#include "sandbox.h"

namespace qel::bugreport {
namespace {

// Every step with a function is the table's; every other is its owner's and says so. Each
// subject exists in this program, so no step waits for one ("pending").
TEST(StaticInitTable, SaysWhoseEachStepIs) {
  for (const StaticInitStep& step : StaticInitSteps()) {
    SCOPED_TRACE(step.number);
    const std::string subject = step.subject;
    EXPECT_FALSE(subject.starts_with("pending")) << subject;
    EXPECT_EQ(step.run == nullptr, subject.starts_with("owner: ")) << subject;
  }
}

// The table runs its own steps once, in order; the crash guard module is made once (by its
// owner); at exit the at-exit list runs while the module registry is there, and the registry
// goes after it. The order is written out here, not taken from the table, so that a step the
// table drops, doubles or moves fails. The start time of the on-exit callback store (26) is
// its owner's: the store records it in every binary that links it.
TEST(StaticInitProgram, StepsRunOnceInOrderAndTheRegistryOutlivesTheList) {
  int status = -1;
  const std::string output = test::run_command(QEL_START_EXIT_PROBE, &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output,
            "steps: 14 15 16 17 22 23 31\n"
            "steps again:\n"
            "window handling values: made\n"
            "crash guard module: one\n"
            "in the list: module registry alive\n"
            "after the teardown: module registry destroyed\n");
}

}  // namespace
}  // namespace qel::bugreport
