// The start-up table and the program's end, seen from a twin of the program in a child process.
#include "app/static_init.h"

#include <gtest/gtest.h>

#include <string>

#include "sandbox.h"

namespace qel::bugreport {
namespace {

// Every step with a function is the table's and says so; every other is its owner's or pending.
TEST(StaticInitTable, SaysWhoseEachStepIs) {
  for (const StaticInitStep& step : StaticInitSteps()) {
    SCOPED_TRACE(step.number);
    const std::string subject = step.subject;
    const bool elsewhere = subject.starts_with("owner: ") || subject.starts_with("pending: ");
    EXPECT_EQ(step.run == nullptr, elsewhere) << subject;
  }
}

// The table runs its own steps once, in order; the crash guard module is made once (by its
// owner); at exit the at-exit list runs while the module registry is there, and the registry
// goes after it.
TEST(StaticInitProgram, StepsRunOnceInOrderAndTheRegistryOutlivesTheList) {
  std::string steps = "steps:";
  for (const StaticInitStep& step : StaticInitSteps())
    if (step.run != nullptr) steps += " " + std::to_string(step.number);
  int status = -1;
  const std::string output = test::run_command(QEL_START_EXIT_PROBE, &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, steps +
                        "\n"
                        "steps again:\n"
                        "window handling values: made\n"
                        "crash guard module: one\n"
                        "in the list: module registry alive\n"
                        "after the teardown: module registry destroyed\n");
  EXPECT_NE(steps.find(" 22 23"), std::string::npos) << steps;
  EXPECT_NE(steps.find(" 14 15 16"), std::string::npos) << steps;
}

}  // namespace
}  // namespace qel::bugreport
