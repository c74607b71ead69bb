// Process tests: the real `bugreport` program run in the test's own sandbox.
#include "app/program_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/submit_history.h"
#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"
#include "platform/synchapi.h"
#include "platform/winerror.h"
#include "sandbox.h"

namespace qel::bugreport {
namespace {

namespace p = qel::platform;

struct Outcome {
  int code = -1;
  std::string output;  // standard output and error
  std::string log;     // BugReport.log
};

class ProgramRun : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = test::sandbox_path("logs");
    dumps_ = test::sandbox_path("dumps");
    std::filesystem::create_directories(logs_);
    std::filesystem::create_directories(dumps_);
  }

  Outcome Start(const std::string& arguments, const std::string& binary = QEL_BUGREPORT_BINARY,
                const std::string& log_folder = {}) {
    Outcome run;
    const std::string command = std::string("cd '") + test::sandbox_root() + "' && QEL_ROOT='" + test::sandbox_root() +
                                "' " + binary + " " + arguments + " 2>&1";
    run.output = test::run_command(command, &run.code);
    std::ifstream file((log_folder.empty() ? logs_ : log_folder) + "/BugReport.log", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    run.log = text.str();
    return run;
  }
  std::string Common() const { return "--logpath '" + logs_ + "' --path '" + dumps_ + "' "; }

  // Today's records in the status file, so that the daily count is `count`.
  void PlantHistory(int count) {
    std::ofstream status(logs_ + "/BugReport.status", std::ios::binary);
    for (int i = 0; i < count; ++i)
      status << "1|old" << i << ".dmp|" << CurrentTicks() - 10'000'000LL * (i + 1) << "|0\r\n";
  }

  std::string logs_;
  std::string dumps_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A command line that is not accepted names no log folder, so the log goes to the product's
// log folder beside the program: a copy of the program in the sandbox keeps it there.
TEST_F(ProgramRun, HelpAndBadOptionsExitWith8AndStillLog) {
  const std::string program = test::sandbox_path("program/bugreport");
  std::filesystem::create_directories(test::sandbox_path("program"));
  std::filesystem::copy_file(QEL_BUGREPORT_BINARY, program);
  const std::string product_logs = test::sandbox_path("program/Data/log");
  Outcome help = Start(Common() + "--help", program, product_logs);
  EXPECT_EQ(help.code, exit_code::kCommandLine);
  EXPECT_TRUE(Has(help.output, "Command-line usage:"));
  EXPECT_TRUE(std::filesystem::exists(product_logs + "/BugReport.log"));
  std::filesystem::remove(product_logs + "/BugReport.log");
  Outcome bad = Start(Common() + "--no-such-option", program, product_logs);
  EXPECT_EQ(bad.code, exit_code::kCommandLine);
  EXPECT_TRUE(Has(bad.output, "unrecognised option '--no-such-option'")) << bad.output;
  EXPECT_TRUE(std::filesystem::exists(product_logs + "/BugReport.log"));
  EXPECT_FALSE(Has(bad.log, "Processing package type"));
}

TEST_F(ProgramRun, NothingToSendExitsWith0) {
  Outcome run = Start(Common() + "--silent --send 'dumps|submits'");
  EXPECT_EQ(run.code, exit_code::kNothingSent) << run.log;
  EXPECT_TRUE(Has(run.log, "Processing package type (0)"));
  EXPECT_TRUE(Has(run.log, "Done submitting dumps with result: 1"));
  EXPECT_TRUE(Has(run.log, "Package type '0' reports result: 0"));
  EXPECT_TRUE(Has(run.log, "Package type '4' reports result: 0"));
  EXPECT_TRUE(Has(run.log, "BugReport is finished with: [0]."));
  // --silent: the console stops once the log is set up.
  EXPECT_FALSE(Has(run.output, "Processing package type")) << run.output;
  // Nothing was recorded, so the run wrote no status file.
  EXPECT_FALSE(std::filesystem::exists(logs_ + "/BugReport.status"));
}

TEST_F(ProgramRun, TheGateDecidesByTheIdentifier) {
  Outcome refused = Start(Common() + "--silent --send dumps --fraction 3 --guid 0123-a");
  EXPECT_EQ(refused.code, exit_code::kSkippedByGate);
  EXPECT_TRUE(Has(refused.log, "* [SKIP] Client fraction settings denied this installation to send payloads."));
  std::filesystem::remove(logs_ + "/BugReport.log");
  Outcome passed = Start(Common() + "--silent --send dumps --fraction 5 --guid 0123-a");
  EXPECT_EQ(passed.code, exit_code::kNothingSent) << passed.log;
  EXPECT_FALSE(Has(passed.log, "[SKIP]"));
}

TEST_F(ProgramRun, TheDailyLimitSkipsAllButPerformanceTraces) {
  PlantHistory(6);
  Outcome run = Start(Common() + "--silent --send 'perftrace|logs|logs'");
  EXPECT_EQ(run.code, exit_code::kDailyLimit) << run.log;
  EXPECT_TRUE(Has(run.log, "* [SKIP] Daily limit reached, will not send any more payloads now."));
  EXPECT_TRUE(Has(run.log, "Package type '3' reports result: 0"));
  // The same type twice is run and reported twice.
  const std::string skipped = "Package type '1' reports result: 6";
  const std::size_t first = run.log.find(skipped);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(run.log.find(skipped, first + 1), std::string::npos);
}

TEST_F(ProgramRun, ForceIgnoresTheDailyLimitAndTheGate) {
  PlantHistory(6);
  Outcome run = Start(Common() + "--silent --force --fraction 0 --send dumps");
  EXPECT_EQ(run.code, exit_code::kNothingSent) << run.log;
  EXPECT_FALSE(Has(run.log, "[SKIP]"));
}

TEST_F(ProgramRun, AnUnreadableHistoryIsNeverOverwritten) {
  const std::string broken = "this is not a status file\r\n1|x|notanumber|0\r\n";
  std::ofstream(logs_ + "/BugReport.status", std::ios::binary) << broken;
  Outcome run = Start(Common() + "--silent --send dumps");
  EXPECT_EQ(run.code, exit_code::kNothingSent) << run.log;
  EXPECT_EQ(test::read_file(logs_ + "/BugReport.status"), broken);
}

TEST_F(ProgramRun, AMissingDumpFolderIsOnlyAWarning) {
  Outcome run = Start("--logpath '" + logs_ + "' --path '" + test::sandbox_path("absent") + "' --send dumps");
  EXPECT_EQ(run.code, exit_code::kNothingSent) << run.log;
  EXPECT_TRUE(Has(run.log, "Directory '" + test::sandbox_path("absent") + "' doesn't exist"));
  EXPECT_TRUE(Has(run.log, "Dump directory does not exist: '" + test::sandbox_path("absent") + "'"));
}

// The test process holds the instance lock while a program run starts.
TEST_F(ProgramRun, ASecondInstanceWaitsForTheFirst) {
  p::HANDLE held = p::CreateMutexW(nullptr, p::TRUE, kInstanceMutexName);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(p::GetLastError(), p::ERROR_SUCCESS);
  Outcome run;
  std::thread second([&] { run = Start(Common() + "--send dumps"); });
  // The run logs that it waits; it cannot finish while the lock is held.
  bool waiting = false;
  for (int i = 0; i < 600 && !waiting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream file(logs_ + "/BugReport.log");
    std::ostringstream text;
    text << file.rdbuf();
    waiting = Has(text.str(), "Another instance detected, waiting for it to stop...");
    EXPECT_FALSE(Has(text.str(), "Processing package type"));
  }
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(p::ReleaseMutex(held));
  EXPECT_TRUE(p::CloseHandle(held));
  second.join();
  EXPECT_EQ(run.code, exit_code::kNothingSent) << run.log;
  EXPECT_TRUE(Has(run.log, "Previous instance finished, continuing..."));
  EXPECT_TRUE(Has(run.log, "BugReport is finished with: [0]."));
}

TEST_F(ProgramRun, ALockOfAKilledOwnerIsTakenAsAbandoned) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    const char taken = p::CreateMutexW(nullptr, p::TRUE, kInstanceMutexName) != nullptr ? 1 : 0;
    if (::write(ready[1], &taken, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char taken = 0;
  ASSERT_EQ(::read(ready[0], &taken, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(taken, 1);
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  Outcome run = Start(Common() + "--send dumps");
  EXPECT_EQ(run.code, exit_code::kNothingSent) << run.log;
  EXPECT_TRUE(Has(run.log, "Another instance detected, waiting for it to stop..."));
  EXPECT_TRUE(Has(run.log, "Mutex was abandoned by a previous instance"));
  // Released normally, so the next run finds the lock free.
  Outcome next = Start(Common() + "--send dumps");
  EXPECT_EQ(next.code, exit_code::kNothingSent);
  EXPECT_EQ(next.log.find("Mutex was abandoned", run.log.size()), std::string::npos);
}

TEST(TypeResult, EverySubmitResultMapsToItsExitCode) {
  const std::pair<int, int> table[] = {{1, 0}, {2, 3}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 2}, {8, 5}, {9, 5}, {0, 5}};
  for (const auto& [submit, expected] : table)
    EXPECT_EQ(TypeResult(static_cast<SubmitResult>(submit)), expected) << submit;
}

TEST(LogFilePath, SeparatorOnlyWhenNeeded) {
  EXPECT_EQ(GetLogFilePath(L"/a/b"), L"/a/b/BugReport.log");
  EXPECT_EQ(GetLogFilePath(L"/a/b/"), L"/a/b/BugReport.log");
  EXPECT_EQ(GetLogFilePath(L"C:\\x\\"), L"C:\\x\\BugReport.log");
  EXPECT_EQ(GetLogFilePath(L""), L"BugReport.log");
}

}  // namespace
}  // namespace qel::bugreport

#include "app/static_init.h"

namespace qel::bugreport {
namespace {

TEST(StaticInitialisation, OneTableInTheFixedOrder) {
  int expected = 1;
  for (const StaticInitStep& step : StaticInitSteps()) EXPECT_EQ(step.number, expected++) << step.subject;
  EXPECT_EQ(expected, 36);
  RunStaticInitialisation();  // once per process, whatever the callers
  RunStaticInitialisation();
}

}  // namespace
}  // namespace qel::bugreport
