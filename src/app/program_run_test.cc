// Process tests: the real `bugreport` program run in the test's own sandbox.
#include "app/program_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/globals.h"
#include "app/submit_history.h"
#include "app/testing/program_fixture.h"
#include "env_scope.h"
#include "kalvik/paths.h"
#include "log/log_client.h"
#include "log/testing/log_capture.h"
#include "loopback_server.h"
#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"
#include "platform/synchapi.h"
#include "platform/testing/winreg_test_support.h"
#include "platform/winerror.h"
#include "root/text.h"
#include "sandbox.h"
#include "settings/settings_config.h"
#include "settings/testing/settings_double.h"
#include "submission_service.h"

namespace qel::bugreport {
namespace {

namespace p = qel::platform;

using namespace program_test;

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

TEST_F(ProgramRun, ADumpTheServiceWantsIsSentAndExitsWith3) {
  const std::string dump = PlantDump("qel_sent.dmp");
  Outcome run = Start(Common() + "--silent --send dumps --guid test-1 --fraction 1");
  EXPECT_EQ(run.code, exit_code::kSent) << run.log;
  EXPECT_TRUE(Has(run.log, "Payload was successfully submitted"));
  EXPECT_TRUE(Has(run.log, "Done submitting dumps with result: 2"));
  EXPECT_TRUE(Has(run.log, "Package type '0' reports result: 3"));
  EXPECT_TRUE(Has(run.log, "BugReport is finished with: [3]."));
  EXPECT_EQ(Requests("/V1/MD"), 1u);
  EXPECT_EQ(Requests("/V1/PD/"), 1u);
  // State 0: sent.
  EXPECT_TRUE(HoldsOneRecord(Status(), "1", "qel_sent.dmp", "0"));
}

// As a settings client with nobody serving its reads, every read of the run is an unanswered
// request that keeps its default; the defaults still name the service the dump reaches.
TEST_F(ProgramRun, EverySettingsReadIsAnUnansweredRequestThatKeepsItsDefault) {
  PlantDump("qel_defaults.dmp");
  Outcome run = Start(Common() + "--silent --send dumps --guid test-1 --fraction 1");
  EXPECT_EQ(run.code, exit_code::kSent) << run.log;
  EXPECT_EQ(Requests("/V1/PD/"), 1u);
  // A record is its heading line and the error's text on the lines after it.
  std::vector<std::string> lines;
  std::istringstream text(run.log);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  std::size_t reads = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!Has(lines[i], "Error getting property")) continue;
    ++reads;
    const std::string next = i + 1 < lines.size() ? lines[i + 1] : std::string();
    EXPECT_TRUE(Has(next, "Request 'app.settings.GetPropertyOrDefault")) << lines[i] << "\n" << next;
    EXPECT_TRUE(Has(next, "' was not processed. Routing parameters: ")) << lines[i] << "\n" << next;
  }
  EXPECT_GT(reads, 0u) << run.log;
}

// What the service answers to the offer decides the exit code and the recorded state.
TEST_F(ProgramRun, TheServiceAnswerDecidesTheExitCodeAndTheRecordedState) {
  struct Case {
    const char* script;
    int code;
    const char* state;
    const char* line;
  };
  const Case cases[] = {
      {R"({"metadata": [{"action": "postpone"}]})", exit_code::kRefusedByService, "1", "Payload was NOT submitted"},
      {R"({"metadata": [{"action": "not_wanted"}]})", exit_code::kRefusedByService, "2", "Payload was NOT submitted"},
      {R"({"metadata": [{"action": "status", "status": 500, "reason": "Internal Server Error"}]})", exit_code::kFailed,
       "4", "Payload was NOT submitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::filesystem::remove_all(logs_);
    std::filesystem::create_directories(logs_);
    StartService(c.script);
    PlantDump("qel_offered.dmp");
    Outcome run = Start(Common() + "--silent --send dumps --guid test-1 --fraction 1");
    EXPECT_EQ(run.code, c.code) << run.log;
    EXPECT_TRUE(Has(run.log, c.line));
    EXPECT_TRUE(Has(run.log, "Package type '0' reports result: " + std::to_string(c.code)));
    EXPECT_TRUE(Has(run.log, "BugReport is finished with: [" + std::to_string(c.code) + "]."));
    EXPECT_EQ(Requests("/V1/PD/"), 0u);
    EXPECT_TRUE(HoldsOneRecord(Status(), "1", "qel_offered.dmp", c.state));
  }
}

// A trace goes out (3) although today's count is used up; the logs after it are skipped (6),
// and the exit code is the larger.
TEST_F(ProgramRun, PerformanceTracesAreSentDespiteTheDailyLimit) {
  PlantHistory(6);
  const std::string before = Status();
  test::write_file(dumps_ + "/trace1.etl", std::string(4096, 't'));
  Outcome run = Start(Common() + "--silent --send 'perftrace|logs' --guid test-1 --fraction 1");
  EXPECT_EQ(run.code, exit_code::kDailyLimit) << run.log;
  EXPECT_TRUE(Has(run.log, "Package type '3' reports result: 3"));
  EXPECT_TRUE(Has(run.log, "* [SKIP] Daily limit reached, will not send any more payloads now."));
  EXPECT_TRUE(Has(run.log, "Package type '1' reports result: 6"));
  EXPECT_TRUE(Has(run.log, "BugReport is finished with: [6]."));
  EXPECT_EQ(Requests("/V1/MD"), 1u);
  EXPECT_EQ(Requests("/V1/PD/"), 1u);
  // The six records of today are kept and the trace's is added (type 5, sent).
  const std::string status = Status();
  ASSERT_EQ(status.rfind(before, 0), 0u) << status;
  EXPECT_TRUE(HoldsOneRecord(status.substr(before.size()), "5", "trace1", "0"));
}

// After a dump went out, the rest of the run is forced: the logs type that the daily limit would
// stop (five records today, six with the dump) is sent too.
TEST_F(ProgramRun, ASentDumpForcesTheRestOfTheRun) {
  PlantHistory(5);
  PlantDump("qel_first.dmp");
  test::write_file(dumps_ + "/app.log", "a line of the product's log\n");
  Outcome run = Start(Common() + "--silent --send 'dumps|logs' --guid test-1 --fraction 1");
  EXPECT_EQ(run.code, exit_code::kSent) << run.log;
  EXPECT_TRUE(Has(run.log, "Package type '0' reports result: 3"));
  EXPECT_TRUE(Has(run.log, "Package type '1' reports result: 3"));
  EXPECT_FALSE(Has(run.log, "* [SKIP] Daily limit reached"));
  EXPECT_EQ(Requests("/V1/MD"), 2u);
  EXPECT_EQ(Requests("/V1/PD/"), 2u);
}

// A type whose run throws reports 5, and the run goes on with the next type.
TEST_F(ProgramRun, ATypeThatThrowsReportsFiveAndTheNextTypeRuns) {
  PlantDump("qel_waiting.dmp");
  Outcome run = StartWithFault("dump-size", "dumps|perftrace");
  EXPECT_TRUE(Has(run.log, "Package type '0' reports result: 5")) << run.log;
  EXPECT_TRUE(Has(run.log, "Submitting of package type 0 failed."));
  EXPECT_TRUE(Has(run.log, "injected failure of the DumpSizeToDeleteImmediately read"));
  EXPECT_TRUE(Has(run.log, "Processing package type (3)"));
  EXPECT_TRUE(Has(run.log, "Package type '3' reports result: 0"));
  EXPECT_TRUE(Has(run.log, "BugReport is finished with: [5]."));
  EXPECT_EQ(run.code, exit_code::kFailed);
}

// The log set-up fails once: the run ends with 5 before the lock (which the test holds, so a run
// that went on would wait), and the log says why.
TEST_F(ProgramRun, AFailedInitialisationExitsWith5) {
  p::HANDLE held = p::CreateMutexW(nullptr, p::TRUE, kInstanceMutexName);
  ASSERT_NE(held, nullptr);
  Outcome run = Start("version-type-once " + Common() + "--send dumps", QEL_FAULT_RUNNER_BINARY);
  EXPECT_TRUE(p::CloseHandle(held));
  EXPECT_EQ(run.code, exit_code::kFailed) << run.output;
  EXPECT_TRUE(Has(run.log, "Failed to initialize BugReporter")) << run.log;
  EXPECT_TRUE(Has(run.log, "injected failure of the VersionType read"));
  EXPECT_FALSE(Has(run.log, "Processing package type"));
  EXPECT_FALSE(Has(run.log, "Another instance detected"));
  // A log set-up that fails again on the way out still ends with 5, not with an abort.
  std::filesystem::remove_all(logs_);
  Outcome again = Start("version-type " + Common() + "--send dumps", QEL_FAULT_RUNNER_BINARY);
  EXPECT_EQ(again.code, exit_code::kFailed) << again.output;
  EXPECT_TRUE(Has(again.output, "Failed to initialize BugReporter")) << again.output;
}

// An error that ends the whole run does not write a status file that this run could not read.
TEST_F(ProgramRun, AnErrorEndingNeverOverwritesAnUnreadableHistory) {
  const std::string broken = "this is not a status file\r\n1|x|notanumber|0\r\n";
  test::write_file(logs_ + "/BugReport.status", broken);
  PlantDump("qel_waiting.dmp");
  Outcome run = StartWithFault("rpc-marshaling", "dumps|logs");
  EXPECT_EQ(run.code, exit_code::kFailed) << run.log;
  EXPECT_TRUE(Has(run.log, "BugReport encountered an error.")) << run.log;
  EXPECT_TRUE(Has(run.log, "injected failure of EnableRpcMarshaling"));
  // The remaining types did not run.
  EXPECT_FALSE(Has(run.log, "Processing package type (1)"));
  EXPECT_EQ(Requests("/V1/MD"), 0u);
  EXPECT_EQ(test::read_file(logs_ + "/BugReport.status"), broken);
}

// A start-up duty of the program: deletions delayed until a restart happen on the first run after
// it; one recorded in this boot waits.
TEST_F(ProgramRun, FileOperationsPendingSinceARestartAreCarriedOut) {
  env_.set("QEL_BOOT_ID", "this-boot");
  const std::string earlier = test::write_file(test::sandbox_path("stale/earlier.tmp"), "x");
  const std::string current = test::write_file(test::sandbox_path("stale/current.tmp"), "x");
  using namespace std::string_literals;
  test::write_file(test::sandbox_path("var/lib/qel/pending-file-operations"),
                   "earlier-boot\0"s + earlier + "\0\0"s + "this-boot\0"s + current + "\0\0"s);
  Outcome run = Start(Common() + "--silent --send dumps");
  EXPECT_EQ(run.code, exit_code::kNothingSent) << run.log;
  EXPECT_FALSE(std::filesystem::exists(earlier));
  EXPECT_TRUE(std::filesystem::exists(current));
}

// The history cannot be saved (the log folder would lie under a regular file, so nothing can be
// made there, by root either): a run offers nothing, every dump stays (a big one would be deleted
// once sent), and standard error says why; the next run the same.
TEST_F(ProgramRun, AHistoryThatCannotBeSavedOffersNothing) {
  const std::vector<std::string> dumps = {PlantDump("qel_one.dmp"), PlantDump("qel_two.dmp"), PlantDump("qel_big.dmp")};
  std::filesystem::resize_file(dumps[2], 6 << 20);
  WrittenAWhileAgo(dumps[2]);
  test::write_file(test::sandbox_path("not-a-folder"), "x");
  const std::string logs = test::sandbox_path("not-a-folder/logs");
  const std::string line = "BugReport: the submit history '" + logs +
                           "/BugReport.status' cannot be saved: The system cannot find the path specified. (error 3)";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Outcome outcome =
        Start("--logpath '" + logs + "' --path '" + dumps_ + "' --silent --send dumps --guid test-1 --fraction 1");
    EXPECT_EQ(outcome.code, exit_code::kFailed) << outcome.output;
    EXPECT_TRUE(Has(outcome.output, line)) << outcome.output;
    EXPECT_EQ(Requests("/V1/MD"), 0u);
    for (const std::string& dump : dumps) EXPECT_TRUE(std::filesystem::exists(dump)) << dump;
  }
}

// The status file cannot be written from the second type on (the disk full): the trace whose
// record could not be kept is the last payload offered, and the run fails.
TEST_F(ProgramRun, ASaveThatFailsPartWayEndsTheRun) {
  PlantDump("qel_first.dmp");
  test::write_file(dumps_ + "/trace1.etl", std::string(4096, 't'));
  test::write_file(dumps_ + "/trace2.etl", std::string(4096, 'u'));
  Outcome run = StartWithFault("status-save", "dumps|perftrace");
  EXPECT_EQ(run.code, exit_code::kFailed) << run.log;
  EXPECT_EQ(Requests("/V1/MD"), 2u) << run.log;
  EXPECT_EQ(Requests("/V1/PD/"), 2u);
  EXPECT_TRUE(Has(run.output, "BugReport: the submit history '" + logs_ +
                                  "/BugReport.status' cannot be saved: There is not enough space on the disk. (error "
                                  "112). Nothing more is offered in this run."))
      << run.output;
  EXPECT_TRUE(Has(run.log, "BugReport is finished with: [5]."));
  // What the first type sent is kept.
  EXPECT_TRUE(HoldsOneRecord(Status(), "1", "qel_first.dmp", "0"));
}

// Killed while the service holds back its answer to the third offer: the two dumps sent before
// are in the history, so the next run sends only the third.
TEST_F(ProgramRun, ARunKilledAfterItsSecondUploadKeepsWhatItSent) {
  StartService(R"({"metadata": [{"action": "send"}, {"action": "send"}, {"action": "stall", "seconds": 60},
                                {"action": "send"}]})");
  for (const char* name : {"qel_a.dmp", "qel_b.dmp", "qel_c.dmp"}) PlantDump(name);
  const std::string arguments = Common() + "--silent --send dumps --guid test-1 --fraction 1";
  const pid_t first = Launch(arguments, test::sandbox_path("first.out"));
  ASSERT_GT(first, 0);
  const bool third_offered = AwaitRequests("/V1/MD", 3);
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  ASSERT_TRUE(third_offered) << test::read_file(test::sandbox_path("first.out"));
  ASSERT_EQ(Requests("/V1/PD/"), 2u);
  Outcome next = Start(arguments);
  EXPECT_EQ(next.code, exit_code::kSent) << next.log;
  EXPECT_EQ(Requests("/V1/MD"), 4u);
  EXPECT_EQ(Requests("/V1/PD/"), 3u);
}

// Six records a year ahead (a clock set back) count as made now: they hold today's limit, the
// history keeps them as now, and the next day a new dump is offered.
TEST_F(ProgramRun, RecordsDatedAYearAheadCountAsMadeNow) {
  constexpr std::int64_t kYear = 365LL * 24 * 3600 * 10'000'000;
  std::vector<std::string> lines;
  for (int i = 0; i < 6; ++i)
    lines.push_back("1|" + dumps_ + "/old" + std::to_string(i) + ".dmp|" + std::to_string(CurrentTicks() + kYear) +
                    "|0");
  PlantStatus(lines);
  PlantDump("qel_new.dmp");
  Outcome today = Start(Common() + "--silent --send dumps --guid test-1 --fraction 1");
  EXPECT_EQ(today.code, exit_code::kDailyLimit) << today.log;
  EXPECT_EQ(Requests("/V1/MD"), 0u);
  const std::int64_t after = CurrentTicks();
  const std::vector<StatusLine> kept = StatusLines(Status());
  EXPECT_EQ(kept.size(), 6u);
  for (const StatusLine& line : kept) {
    ASSERT_EQ(line.type, "1") << line.name;
    EXPECT_LE(std::stoll(line.time), after) << line.name;
  }
  Outcome tomorrow = StartWithFault("clock-next-day", "dumps");
  EXPECT_EQ(tomorrow.code, exit_code::kSent) << tomorrow.log;
  EXPECT_EQ(Requests("/V1/MD"), 1u);
}

// A dump above the retry size (1 GiB, sparse) has one offer, and only an answer of the service
// uses it: a service that cannot be reached leaves it to the retry rule.
TEST_F(ProgramRun, ADumpAboveTheRetrySizeIsKeptUntilTheServiceAnswers) {
  // A bound socket that does not listen: every connection to its port is refused.
  const int refusing = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(refusing, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string refused = "submit-001.invalid:443:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  struct Case {
    const char* what;
    const char* script;
    bool reachable;
    bool failed_before;  // a failed attempt three hours ago in the history
    std::size_t offers;
    bool kept;
    const char* state;  // the newest record
  };
  const Case cases[] = {
      {"the service cannot be reached", "{}", false, false, 0, true, "4"},
      {"unreached before, postponed now", R"({"metadata": [{"action": "postpone"}]})", true, true, 1, true, "1"},
      {"answered without a decision", R"({"metadata": [{"action": "unknown"}]})", true, false, 1, false, "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(logs_);
    std::filesystem::create_directories(logs_);
    StartService(c.script);
    if (!c.reachable) env_.set("QEL_CONNECT_TO", refused);
    const std::string dump = PlantDump("qel_huge.dmp");
    std::filesystem::resize_file(dump, (std::int64_t{1} << 30) + 4096);
    WrittenAWhileAgo(dump);
    if (c.failed_before)
      PlantStatus({"1|" + dump + "|" + std::to_string(CurrentTicks() - 3 * 36'000'000'000LL) + "|4"});
    Outcome run = Start(Common() + "--silent --send dumps --guid test-1 --fraction 1");
    EXPECT_EQ(Requests("/V1/MD"), c.offers) << run.log;
    EXPECT_EQ(Requests("/V1/PD/"), 0u);
    EXPECT_EQ(std::filesystem::exists(dump), c.kept) << run.log;
    EXPECT_TRUE(Status().ends_with(std::string("|") + c.state + "\r\n")) << Status();
    EXPECT_EQ(Has(run.log, "bytes and had its one offer; deleting it"), !c.kept);
  }
  ::close(refusing);
}

// A file written again under a name whose newest record is final is a new payload: a request
// file named like one sent before, and a dump; a request not written since is still reported.
TEST_F(ProgramRun, AFileWrittenAgainUnderASentNameIsSentAgain) {
  std::filesystem::permissions(dumps_, std::filesystem::perms(0755));
  const std::string queued = test::write_file(test::sandbox_path("files/other.bin"), std::string(5000, 'q'));
  const std::string rewritten = PlantRequest("job.submit", queued);
  const std::string unchanged = PlantRequest("old.submit", queued);
  std::filesystem::last_write_time(unchanged, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  const std::string dump = PlantDump("qel_again.dmp");
  const std::string hour_ago = std::to_string(CurrentTicks() - 36'000'000'000LL);
  PlantStatus({"1|" + dump + "|" + hour_ago + "|0", "3|" + rewritten + "|" + hour_ago + "|0",
               "3|" + unchanged + "|" + hour_ago + "|0"});
  Outcome run = Start(Common() + "--silent --send 'submits|dumps' --guid test-1 --fraction 1");
  EXPECT_EQ(run.code, exit_code::kSent) << run.log;
  EXPECT_EQ(Requests("/V1/MD"), 2u) << run.log;
  EXPECT_EQ(Requests("/V1/PD/"), 2u);
  EXPECT_TRUE(Has(run.log, "'" + queued + "' suspicious file was successfully sent to custody."));
  EXPECT_TRUE(Has(run.log, "Already reported, skipping..."));
}

// A dump that changes between its listing and the end of its upload is neither recorded as sent
// nor deleted: its writer goes on while the service holds its answer to the body, or empties it
// while the service holds its answer to the offer. Once quiet, and after the retry interval, the
// next run sends the whole dump.
TEST_F(ProgramRun, ADumpChangedWhileItIsSentIsKeptAndSentWholeLater) {
  struct Case {
    std::string held;        // the request whose answer waits
    std::size_t final_size;  // what the writer leaves
    bool forced_old;         // older than the program, offered by --force: else deleted after any attempt
  };
  const Case cases[] = {{"upload", 8'000'000, false}, {"upload", 0, false}, {"upload", 8'000'000, true}};
  const std::string release = test::sandbox_path("release");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held + " to " + std::to_string(c.final_size) + (c.forced_old ? ", forced old dump" : ""));
    std::filesystem::remove_all(logs_);
    std::filesystem::create_directories(logs_);
    std::filesystem::remove(release);
    StartService(R"({")" + c.held + R"(": [{"action": "hold", "until": ")" + release + R"("}]})");
    // Above the size from which a sent dump is deleted.
    const std::string dump = PlantDump("qel_growing.dmp", 6'000'000);
    if (c.forced_old) SetWriteSecond(dump, WriteSecond(QEL_BUGREPORT_BINARY) - 100);
    Outcome run;
    std::thread program([&] {
      run = Start(Common() + "--silent --send dumps --guid test-1 --fraction 1" + (c.forced_old ? " --force" : ""));
    });
    const bool held = WaitForRequest(c.held == "upload" ? "/V1/PD/" : "/V1/MD");
    if (c.final_size > 0)
      std::ofstream(dump, std::ios::binary | std::ios::app) << std::string(c.final_size - 6'000'000, 'g');
    else
      std::filesystem::resize_file(dump, 0);
    test::write_file(release, "");
    program.join();
    ASSERT_TRUE(held) << run.log;
    EXPECT_EQ(run.code, exit_code::kFailed) << run.log;
    EXPECT_TRUE(Has(run.log, "* Payload changed while it was sent")) << run.log;
    EXPECT_EQ(Requests("/V1/PD/"), 1u);
    // Postponed: no final outcome, and no failure that would give the dump up.
    EXPECT_TRUE(HoldsOneRecord(Status(), "1", "qel_growing.dmp", "1"));
    ASSERT_TRUE(std::filesystem::exists(dump)) << run.log;
    EXPECT_EQ(std::filesystem::file_size(dump), c.final_size);
    if (c.final_size == 0 || c.forced_old) continue;

    const std::string whole = test::write_file(test::sandbox_path("whole.dmp"), test::read_file(dump));
    WrittenAWhileAgo(dump);
    MoveStatusBack(logs_ + "/BugReport.status", 3 * 3600 * 10'000'000LL);
    StartService("{}");
    Outcome next = Start(Common() + "--silent --send dumps --guid test-1 --fraction 1");
    EXPECT_EQ(next.code, exit_code::kSent) << next.log;
    const std::vector<std::string> bodies = BodyFiles();
    ASSERT_FALSE(bodies.empty());
    EXPECT_TRUE(GunzipsTo(bodies.back(), whole)) << "the body is not the whole dump";
    EXPECT_FALSE(std::filesystem::exists(dump));
  }
}

// A dump written moments before the run may still be being written: it is left for a later run,
// unrecorded and unoffered, which sends it once it has been quiet for 5 seconds.
TEST_F(ProgramRun, ADumpWrittenMomentsAgoIsLeftForALaterRun) {
  const std::string dump = test::write_file(dumps_ + "/qel_fresh.dmp", "MDMP" + std::string(4096, 'd'));
  Outcome run = Start(Common() + "--silent --send dumps --guid test-1 --fraction 1");
  EXPECT_EQ(run.code, exit_code::kNothingSent) << run.log;
  EXPECT_TRUE(Has(run.log, "* Dump '" + dump + "' was written less than 5 seconds ago, leaving it for a later run"));
  EXPECT_EQ(Requests("/V1/MD"), 0u);
  EXPECT_EQ(Status(), "");
  EXPECT_TRUE(std::filesystem::exists(dump));
  WrittenAWhileAgo(dump);
  Outcome later = Start(Common() + "--silent --send dumps --guid test-1 --fraction 1");
  EXPECT_EQ(later.code, exit_code::kSent) << later.log;
  EXPECT_TRUE(HoldsOneRecord(Status(), "1", "qel_fresh.dmp", "0"));
}

// One folder named three ways on the command line is one folder: its dump goes out once and
// has one record under one name.
TEST_F(ProgramRun, OneFolderUnderThreeSpellingsSendsItsDumpOnce) {
  PlantDump("qel_once.dmp");
  const std::string paths = "--path '" + dumps_ + "' --path '" + dumps_ + "/.' --path '" + dumps_ + "/../dumps//' ";
  Outcome run = Start("--logpath '" + logs_ + "' " + paths + "--silent --send dumps --guid test-1 --fraction 1");
  EXPECT_EQ(run.code, exit_code::kSent) << run.log;
  EXPECT_EQ(Requests("/V1/MD"), 1u);
  EXPECT_EQ(Requests("/V1/PD/"), 1u);
  EXPECT_TRUE(HoldsOneRecord(Status(), "1", dumps_ + "/qel_once.dmp", "0"));
}

// A log file that cannot be opened (its folder would lie under a plain file) is said on the first
// line of standard error, with its path and the system's text, silent or not; the records that
// reach standard error follow it.
TEST_F(ProgramRun, ALogFileThatCannotBeOpenedIsSaidFirstOnStandardError) {
  const std::string blocked = test::write_file(test::sandbox_path("plain"), "a file, not a folder") + "/logs";
  for (const std::string silent : {"", "--silent "}) {
    SCOPED_TRACE(silent);
    Outcome run = Start("--logpath '" + blocked + "' --path '" + dumps_ + "' " + silent + "--send dumps",
                        QEL_BUGREPORT_BINARY, blocked);
    // The history lies beside the log and cannot be saved either: the run offers nothing and fails.
    EXPECT_EQ(run.code, exit_code::kFailed) << run.output;
    EXPECT_TRUE(Has(run.output, "BugReport: the submit history '" + blocked + "/BugReport.status' cannot be saved"))
        << run.output;
    std::istringstream lines(run.output);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(first, "The log file '" + blocked +
                         "/BugReport.log' could not be opened: The system cannot find the path specified. (3)")
        << run.output;
    if (silent.empty()) {
      EXPECT_EQ(second.rfind("[", 0), 0u) << run.output;
    } else {
      // Silent: the two lines that say why, nothing else.
      EXPECT_EQ(run.output, first + "\nBugReport: the submit history '" + blocked +
                                "/BugReport.status' cannot be saved: The system cannot find the path specified. "
                                "(error 3). Nothing more is offered in this run.\n");
    }
  }
}

TEST(TypeResult, EverySubmitResultMapsToItsExitCode) {
  const std::pair<int, int> table[] = {{1, 0}, {2, 3}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 2}, {8, 5}, {9, 5}, {0, 5}};
  for (const auto& [submit, expected] : table)
    EXPECT_EQ(TypeResult(static_cast<SubmitResult>(submit)), expected) << submit;
}

// The file log takes debug lines only when the version type is "Internal", spelled exactly so.
TEST(SetUpLogging, OnlyTheExactInternalVersionTypeLogsDebugLines) {
  const std::pair<const wchar_t*, log::Level> cases[] = {
      {L"Internal", log::level::debug},   {L"internal", log::level::notice}, {L"INTERNAL", log::level::notice},
      {L"Internal ", log::level::notice}, {L"Beta", log::level::notice},     {L"", log::level::notice}};
  auto settings = std::make_shared<settings::testing::SettingsDouble>();
  settings::testing::ScopedSettingsModule scope(settings);
  log::test::log_capture capture;
  testing::reset_globals();
  Globals::Instance().logpath = root::to_wide(test::sandbox_path("own"));
  Globals::Instance().silent = true;
  for (const auto& [word, level] : cases) {
    SCOPED_TRACE(root::to_narrow(word));
    settings->Set(L"wzdef://config/common/VersionType", word);
    SetUpLogging(true);
    EXPECT_EQ(log::GetLogger()->GetFileLevel(), level);
    EXPECT_EQ(log::GetLogger()->GetFilePath(), root::to_wide(test::sandbox_path("own/BugReport.log")));
  }
  testing::reset_globals();
}

// The one folder of the shipped defaults, spelt as the options spell it.
TEST(SettingsStoreFolders, TheDefaultDefFolderIsTheProgramFoldersSetup) {
  const std::wstring program = root::to_wide(test::sandbox_path("opt/product"));
  p::HKEY key = p::testing::create_key(p::HKEY_LOCAL_MACHINE, kalvik::GetProductRegistryKey().c_str());
  ASSERT_EQ(p::testing::set_bytes(key, L"ProgramFolder", p::REG_SZ, p::testing::utf16z(program)), 0);
  p::RegCloseKey(key);
  ConfigureSettingsStores();
  EXPECT_EQ(settings::SettingsConfig::Load(settings::SettingsConfig::kStorePaths).StorePathDef, program + L"/Setup");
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
