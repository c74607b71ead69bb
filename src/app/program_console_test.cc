// Process tests of what the real `bugreport` writes to its console (standard output and error).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "app/program_run.h"
#include "app/testing/program_fixture.h"
#include "platform/handleapi.h"
#include "platform/synchapi.h"
#include "sandbox.h"

namespace qel::bugreport {
namespace {

namespace p = qel::platform;

using program_test::Has;
using program_test::Outcome;

class ProgramConsole : public program_test::ProgramRun {};

// Under --silent a run that did its job writes nothing at all, the records of its start-up
// included; without it they reach standard error.
TEST_F(ProgramConsole, ASilentRunThatDidItsJobWritesNothing) {
  const std::string arguments = Common() + "--send 'dumps|submits' --guid test-1 --fraction 1";
  Outcome nothing = Start(arguments + " --silent");
  EXPECT_EQ(nothing.code, exit_code::kNothingSent) << nothing.log;
  EXPECT_EQ(nothing.output, "");
  EXPECT_TRUE(Has(nothing.log, " - setting [logpath] to " + logs_)) << nothing.log;

  PlantDump("qel_quiet.dmp");
  Outcome sent = Start(arguments + " --silent");
  EXPECT_EQ(sent.code, exit_code::kSent) << sent.log;
  EXPECT_EQ(sent.output, "");

  // A run that waits for another instance (the test holds the lock until the run says so in its
  // log) is silent too.
  PlantDump("qel_after_wait.dmp");
  p::HANDLE held = p::CreateMutexW(nullptr, p::TRUE, kInstanceMutexName);
  ASSERT_NE(held, nullptr);
  Outcome waited;
  std::thread run([&] { waited = Start(arguments + " --silent"); });
  for (int i = 0; i < 3000 && !Has(test::read_file(logs_ + "/BugReport.log").substr(sent.log.size()),
                                   "Another instance detected, waiting for it to stop...");
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(p::ReleaseMutex(held));
  EXPECT_TRUE(p::CloseHandle(held));
  run.join();
  EXPECT_EQ(waited.code, exit_code::kSent) << waited.log;
  EXPECT_TRUE(Has(waited.log, "Previous instance finished, continuing..."));
  EXPECT_EQ(waited.output, "");

  Outcome loud = Start(arguments);
  EXPECT_EQ(loud.code, exit_code::kNothingSent) << loud.log;
  EXPECT_TRUE(Has(loud.output, " - setting [logpath] to " + logs_)) << loud.output;
}

// Under --silent a run that cannot do its job writes the one line that says why, and nothing
// else: one whose start-up failed, one whose history could not be saved part way.
TEST_F(ProgramConsole, ASilentRunThatCannotDoItsJobWritesItsOneLine) {
  Outcome failed = Start("version-type-once " + Common() + "--silent --send dumps", QEL_FAULT_RUNNER_BINARY);
  EXPECT_EQ(failed.code, exit_code::kFailed) << failed.log;
  EXPECT_EQ(failed.output,
            "BugReport failed to initialize: injected failure of the VersionType read. Nothing is sent.\n");

  PlantDump("qel_first.dmp");
  test::write_file(dumps_ + "/trace1.etl", std::string(4096, 't'));
  Outcome unsaved = StartWithFault("status-save", "dumps|perftrace");
  EXPECT_EQ(unsaved.code, exit_code::kFailed) << unsaved.log;
  EXPECT_EQ(unsaved.output, "BugReport: the submit history '" + logs_ +
                                "/BugReport.status' cannot be saved: There is not enough space on the disk. (error "
                                "112). Nothing more is offered in this run.\n");
}

}  // namespace
}  // namespace qel::bugreport
