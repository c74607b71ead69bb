// Submitting a payload against the loopback submission service: each answer of the service with
// the state it records, the upload, the error paths; the shared readiness rule with an injected
// clock; the deletions after a final outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "app/payload.h"
#include "app/testing/submission_fixture.h"
#include "expect_error.h"
#include "log/testing/log_capture.h"
#include "platform/testing/fault_injection.h"
#include "root/exceptions.h"
#include "root/text.h"
#include "test_helpers.h"

namespace qel::bugreport {
namespace {

using qel::test::filetime::kMinute;

// A payload of any type that sends fixed metadata bytes through the shared road.
class RoadPayload final : public Payload {
 public:
  // The default type 3 is neither 2 (log collection) nor 5 (perf trace), so a single file takes
  // the plain gzip branch of SubmitToServer. Tests pass 2 or 5 to reach the tar branch and its
  // failure rule.
  explicit RoadPayload(std::uint32_t type = 3, std::wstring name = L"road-payload")
      : type_(type), name_(std::move(name)) {}
  std::uint32_t TypeId() const override { return type_; }
  std::uint32_t SubType() const override { return 1; }
  void Timestamp(std::int64_t& time) const override { time = 0; }
  std::wstring Name() const override { return name_; }
  // Three failed records make GetHistoryState answer TooManyFailures; the readiness test counts on
  // this number.
  std::int32_t MaxFailures() const override { return 3; }
  // The bytes form a small length-prefixed message: 0x04 is the length of "meta". The \x04 escape
  // ends at 'm' because that is no hex digit; a text starting with a to f or a digit would be
  // swallowed by the escape.
  bool Submit() override { return SubmitToServer("", "\x0A\x04meta"); }
  PayloadReadiness CheckReadiness(bool force) override {
    // The history is looked up under type 3 whatever type_ holds, so records for a readiness check
    // must be written under type 3 and this payload's name. The 30 is the retry interval in
    // minutes.
    return CheckReadinessByHistory(*this, force, Globals::Instance().history.GetHistory(3, name_), 30);
  }

 private:
  // Selects the body format in SubmitToServer and is half of the history key.
  std::uint32_t type_;
  // The other half of the history key. Payloads of one test that should not see each other's
  // records need different names.
  std::wstring name_;
};

std::vector<StatusRecord> history_of(const Payload& payload) {
  return Globals::Instance().history.GetHistory(static_cast<std::int32_t>(payload.TypeId()), payload.Name());
}

class PayloadSubmit : public testing::SubmissionTest {};

// Each case runs the whole road: scripted answer, Submit, the record in the history, the requests
// the service saw, then AfterSubmit. The return value tells only whether a body was sent; whether
// the outcome is final comes from the history, so "not_wanted" returns false and still lets the
// flagged file go.
TEST_F(PayloadSubmit, EachAnswerIsFollowedAndRecorded) {
  struct answer_case {
    // Serves both as the scripted answer and as the payload's name, which gives every case a
    // history of its own.
    const char* action;
    SubmitState state;
    bool sent;
    const char* notice;
    bool final_outcome;  // the flagged file goes after it
  } cases[] = {
      {"not_wanted", SubmitState::NotWanted, false,
       "* Metadata submitted and we don't want this payload. Marking as reported.", true},
      {"postpone", SubmitState::Postponed, false,
       "* Metadata submitted, server tells to postpone this submit. Will attempt next time.", false},
      {"unknown", SubmitState::UnknownAnswer, false,
       "* Metadata submitted and got unknown response from server. Will attempt next time.", false},
      // An answer that does not parse holds no resolution either.
      {"garbage", SubmitState::UnknownAnswer, false,
       "* Metadata submitted and got unknown response from server. Will attempt next time.", false},
      {"send", SubmitState::Sent, true, "Payload body was sent successfully.", true},
  };
  // The distinct ending makes a body cut short or missing its last block differ from the file when
  // the two are compared.
  const std::string body = std::string(300000, 'x') + "tail";
  for (const answer_case& c : cases) {
    SCOPED_TRACE(c.action);
    // A new script is started in every pass, so the request counts and the 001 and 002 record
    // numbers below belong to one case. For "postpone" the pieces join to {"metadata": [{"action":
    // "postpone"}]}.
    start(std::string(R"({"metadata": [{"action": ")") + c.action + R"("}]})");
    log::test::log_capture capture;
    // Written anew in each pass because a final outcome, such as that of the first case, deletes
    // it.
    const std::string file = test::write_file(test::sandbox_path("queued/q.bin"), body);
    RoadPayload payload(3, root::to_wide(std::string(c.action)));
    payload.AddFile(3, root::to_wide(file), true, L"");
    EXPECT_EQ(payload.Submit(), c.sent);
    EXPECT_EQ(payload.lastState, c.state);
    const std::vector<StatusRecord> history = history_of(payload);
    // Exactly one record per Submit: every branch of SubmitToServer records its state once and
    // then returns.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].state, c.state);
    EXPECT_TRUE(capture.contains("notice", c.notice));
    EXPECT_TRUE(capture.contains("notice", "About to submit payload of type (3.1)"));
    EXPECT_EQ(count_requests("/V1/MD"), 1u);
    EXPECT_EQ(count_requests("/V1/PD/"), c.sent ? 1u : 0u);
    // PrepareContents sets this flag, and SubmitToServer calls it only after the answer that asks
    // for the body. A payload that is refused or postponed never pays for preparing its contents.
    EXPECT_EQ(payload.prepared, c.sent);
    // The metadata bytes went out unchanged.
    EXPECT_NE(service_->file("001-md.txt").find("payload_metadata: \"\\n\\004meta\""), std::string::npos);
    if (c.sent) {
      // One file of a type other than 2: one gzip member holding the file.
      int status = -1;
      // The status is that of cmp, the last command of the pipe. It also fails when one side ends
      // early, so a truncated body is caught. The metadata was request 001, which makes the body
      // 002.
      test::run_command("gzip -dc '" + service_->record() + "/002-pd.bin' | cmp - '" + file + "'", &status);
      EXPECT_EQ(status, 0) << "the uploaded body does not decompress to the file";
    }
    // AfterSubmit takes no outcome from the caller; it reads back the state that Submit has just
    // recorded. It must therefore run after Submit and with the same type and name.
    payload.AfterSubmit();
    EXPECT_EQ(std::filesystem::exists(file), !c.final_outcome);
  }
}

// Errors from the metadata request, from the upload and from setting up the client all end in the
// one catch block of SubmitToServer, which logs the warning and records SubmitError.
TEST_F(PayloadSubmit, FailuresAreRecordedAsSubmitErrors) {
  // One file serves all the cases, since none of them may delete it.
  const std::string file = test::write_file(test::sandbox_path("q.bin"), "abc");
  struct failure_case {
    const char* name;
    const char* script;
    std::uint32_t client;
    // Body requests expected at the service. The upload cases script no metadata answer and still
    // reach the upload, so they expect 1; that it stays at 1 also shows that a failed upload is
    // not repeated within one Submit.
    std::size_t uploads;
  } cases[] = {
      {"metadata status 500", R"({"metadata": [{"action": "status", "status": 500, "reason": "Boom"}]})", 1, 0},
      {"connection reset", R"({"metadata": [{"action": "reset"}]})", 1, 0},
      {"answer beyond 16 MiB", R"({"metadata": [{"action": "oversized"}]})", 1, 0},
      {"upload refused", R"({"upload": [{"action": "status", "status": 503, "reason": "Busy"}]})", 1, 1},
      {"upload cut", R"({"upload": [{"action": "reset"}]})", 1, 1},
      {"client without address", "{}", 7, 0},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.script);
    log::test::log_capture capture;
    RoadPayload payload(3, root::to_wide(std::string(c.name)));
    // Set before Submit, which uses the number to find the service address. Client 7 fails there,
    // so no body request is made.
    payload.clientNumber = c.client;
    payload.AddFile(3, root::to_wide(file), true, L"");
    EXPECT_FALSE(payload.Submit());
    EXPECT_EQ(payload.lastState, SubmitState::SubmitError);
    EXPECT_EQ(history_of(payload).size(), 1u);
    EXPECT_TRUE(capture.contains("warning", "Returnwire submitting failed."));
    EXPECT_EQ(count_requests("/V1/PD/"), c.uploads);
    payload.AfterSubmit();  // a failure is tried again: the flagged file stays
    EXPECT_TRUE(std::filesystem::exists(file));
  }
}

// Covers both halves of the emptiness check: no files at all, and a file list whose total size is
// 0. The check comes after the metadata answer, because contents are prepared only once the
// service wants them.
TEST_F(PayloadSubmit, NothingToSendIsEmpty) {
  start();
  const std::string empty = test::sandbox_path("empty.bin");
  // The pass without a file comes first, so the file does not exist yet and its final existence
  // check holds trivially; the deletion is really tested in the second pass.
  for (bool with_file : {false, true}) {
    SCOPED_TRACE(with_file);
    if (with_file) test::write_file(empty, "");
    log::test::log_capture capture;
    RoadPayload payload(3, with_file ? L"with-empty-file" : L"without-files");
    if (with_file) payload.AddFile(3, root::to_wide(empty), true, L"");
    EXPECT_FALSE(payload.Submit());
    EXPECT_EQ(payload.lastState, SubmitState::Empty);
    EXPECT_TRUE(capture.contains("info", "* Payload is empty or inaccessible, skipping..."));
    payload.AfterSubmit();  // a final outcome: the flagged file goes
    EXPECT_FALSE(std::filesystem::exists(empty));
  }
  // Both passes share one start(), so the metadata requests add up to 2.
  EXPECT_EQ(count_requests("/V1/MD"), 2u);
  EXPECT_EQ(count_requests("/V1/PD/"), 0u);
}

TEST_F(PayloadSubmit, LogCollectionsGoAsTarAndUnreadableTracesAreLocalErrors) {
  start();
  const std::string a = test::write_file(test::sandbox_path("logs/a.log"), "first log\n");
  {
    RoadPayload logs(2, L"logs");
    logs.AddFile(2, root::to_wide(a), false, L"");
    EXPECT_TRUE(logs.Submit());
    EXPECT_EQ(logs.lastState, SubmitState::Sent);
    // One file of a log collection still travels as tar inside gzip.
    EXPECT_EQ(test::run_command("gzip -dc '" + service_->record() + "/002-pd.bin' | tar --quoting-style=literal -tf -"),
              "logs\\a.log\n");
  }
  // SendFilesUsingTarGzip returns false when a file cannot be read. Only type 5 turns that into
  // LocalError; type 2 goes on and is recorded as Sent with the files that could be read.
  struct unreadable_case {
    std::uint32_t type;
    SubmitState state;
  } cases[] = {{2, SubmitState::Sent}, {5, SubmitState::LocalError}};
  for (const unreadable_case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string gone = test::write_file(test::sandbox_path("logs/gone.log"), "soon gone");
    RoadPayload payload(c.type, L"unreadable-" + std::to_wstring(c.type));
    // A readable second file is needed: with a single file, type 5 would take the gzip branch and
    // never reach the perf trace rule.
    payload.AddFile(2, root::to_wide(a), false, L"");
    payload.AddFile(2, root::to_wide(gone), true, L"");
    std::filesystem::remove(gone);  // unreadable while packing
    log::test::log_capture capture;
    EXPECT_EQ(payload.Submit(), c.state == SubmitState::Sent);
    EXPECT_EQ(payload.lastState, c.state);
    EXPECT_EQ(capture.contains("error", "Perftrace payload could not be read correctly."), c.type == 5);
  }
}

TEST_F(PayloadSubmit, ReadinessFollowsHistoryAndInterval) {
  const std::int64_t start_time = 17'000'000'000'000'000;
  // The clock is set before the failure is recorded, so that the record's time is start_time and
  // the offsets below count from it.
  testing::set_current_ticks(start_time);
  RoadPayload payload(3, L"ready");
  EXPECT_EQ(payload.CheckReadiness(false), PayloadReadiness::ReadyToSend);  // no history
  Globals::Instance().history.Record(3, L"ready", SubmitState::SubmitError);
  struct interval_case {
    // Ticks since the failure. The interval is 30 * 600'000'000 = 18'000'000'000 ticks and is
    // compared with <=, so exactly 30 minutes is still too early and one tick more is enough.
    std::int64_t after;
    PayloadReadiness readiness;
  } cases[] = {
      {29 * kMinute, PayloadReadiness::RetryLater},
      {30 * kMinute, PayloadReadiness::RetryLater},
      {30 * kMinute + 1, PayloadReadiness::ReadyToSend},
  };
  for (const interval_case& c : cases) {
    SCOPED_TRACE(c.after);
    testing::set_current_ticks(start_time + c.after);
    log::test::log_capture capture;
    EXPECT_EQ(payload.CheckReadiness(false), c.readiness);
    EXPECT_EQ(capture.contains("notice", "Retry interval not reached yet, skipping..."),
              c.readiness == PayloadReadiness::RetryLater);
    // Force returns before the history is looked at, so it overrides the interval in every case.
    EXPECT_EQ(payload.CheckReadiness(true), PayloadReadiness::ReadyToSend);
  }
  // Two more failures give it up; a final outcome makes it reported.
  Globals::Instance().history.Record(3, L"ready", SubmitState::UnknownAnswer);
  // With the earlier SubmitError this is the third failure, which reaches MaxFailures. An unknown
  // answer counts as a failure just as the two errors do.
  Globals::Instance().history.Record(3, L"ready", SubmitState::LocalError);
  {
    log::test::log_capture capture;
    // The interval is consulted only in the MayRetry state, so these fresh records give GivenUp
    // and not RetryLater.
    EXPECT_EQ(payload.CheckReadiness(false), PayloadReadiness::GivenUp);
    EXPECT_TRUE(capture.contains("warning", "Too many failures reporting this dump, forgetting it"));
  }
  // A final outcome outweighs the failures recorded before it: the state becomes Done although the
  // limit was reached.
  Globals::Instance().history.Record(3, L"ready", SubmitState::NotWanted);
  log::test::log_capture capture;
  EXPECT_EQ(payload.CheckReadiness(false), PayloadReadiness::AlreadyReported);
  EXPECT_TRUE(capture.contains("notice", "Already reported, skipping..."));
}

// Deletions after the outcome, without the service: the history decides.
class PayloadDeletion : public testing::SubmissionTest {
 protected:
  // Stands in for Submit by writing the record that AfterSubmit will read, under the payload's own
  // type and name.
  void finish(RoadPayload& payload, SubmitState state) {
    Globals::Instance().history.Record(static_cast<std::int32_t>(payload.TypeId()), payload.Name(), state);
  }
};

TEST_F(PayloadDeletion, FinalOutcomeDeletesFlaggedAndMatchingFilesOnly) {
  // The empty item between the two semicolons must match nothing; otherwise kept.etl would be
  // deleted too. The item without '*' is expected to take old.txt.
  settings_->Set(L"wzdef://config/BugReport/FilesToDeleteOnSubmit", L"trace_*.etl;;old");
  const std::string dir = test::sandbox_path("work/");
  for (const char* name : {"flagged.bin", "trace_1.etl", "old.txt", "kept.etl", "DriverList", "old"})
    test::write_file(dir + name, "x");
  RoadPayload payload(2, L"deletions");
  // Goes by its flag alone, as no pattern matches it. The next two go by pattern alone, and
  // kept.etl has neither.
  payload.AddFile(2, root::to_wide(dir + "flagged.bin"), true, L"");
  payload.AddFile(2, root::to_wide(dir + "trace_1.etl"), false, L"");
  payload.AddFile(2, root::to_wide(dir + "old.txt"), false, L"");
  payload.AddFile(2, root::to_wide(dir + "kept.etl"), false, L"");
  // A text made in memory whose name matches a pattern and the name of a file on disk.
  payload.files.push_back(
      {std::make_shared<PayloadString>(2, root::to_wide(dir + "old"), std::make_unique<std::istringstream>("mem")), L"",
       true});
  // No pattern matches this name, so here the flag alone could take the file on disk; the text
  // above has both the flag and a matching pattern.
  payload.files.push_back(
      {std::make_shared<PayloadString>(2, root::to_wide(dir + "DriverList"), std::make_unique<std::istringstream>("m")),
       L"", true});

  finish(payload, SubmitState::Postponed);
  payload.AfterSubmit();  // may retry: nothing goes
  for (const char* name : {"flagged.bin", "trace_1.etl", "old.txt"}) EXPECT_TRUE(std::filesystem::exists(dir + name));

  // Added after the Postponed record, this one now decides the state. The same payload can be
  // finished again because AfterSubmit leaves its file list as it was.
  finish(payload, SubmitState::Sent);
  log::test::log_capture capture;
  payload.AfterSubmit();
  for (const char* name : {"flagged.bin", "trace_1.etl", "old.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(std::filesystem::exists(dir + name));
    EXPECT_TRUE(capture.contains("info", "Deleted already processed file '" + dir + name + "'"));
  }
  EXPECT_TRUE(std::filesystem::exists(dir + "kept.etl"));
  // Only texts of these names were sent: the flag and the patterns leave the files alone.
  EXPECT_TRUE(std::filesystem::exists(dir + "DriverList"));
  EXPECT_TRUE(std::filesystem::exists(dir + "old"));
}

TEST_F(PayloadDeletion, KeepDisablesEveryDeletion) {
  Globals::Instance().keep = true;
  const std::string file = test::write_file(test::sandbox_path("k/a.bin"), "x");
  RoadPayload payload(2, L"keep");
  payload.AddFile(2, root::to_wide(file), true, L"");
  // The same file is listed twice on purpose. Delete runs once per entry and checks keep each
  // time, hence the two messages expected below.
  payload.AddFile(2, root::to_wide(file), true, L"");
  finish(payload, SubmitState::Empty);
  log::test::log_capture capture;
  payload.AfterSubmit();
  EXPECT_TRUE(std::filesystem::exists(file));
  const std::vector<std::string> infos = capture.messages("info");
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "Delete disabled by commandline argument"), 2);
}

TEST_F(PayloadDeletion, FileThatCannotBeDeletedIsScheduledForRestart) {
  const std::string file = test::write_file(test::sandbox_path("locked/a.bin"), "x");
  RoadPayload payload(2, L"locked");
  payload.AddFile(2, root::to_wide(file), true, L"");
  finish(payload, SubmitState::Sent);
  platform::testing::failure_scope faults;
  // Makes the deletion of this one path fail with error 5, the code that the warning must then
  // report.
  platform::testing::inject_failure("DeleteFileW", 5, 1, "locked/a.bin");
  log::test::log_capture capture;
  payload.AfterSubmit();
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(capture.contains("warning", "Failed to delete already processed file '" + file +
                                              "' due to error: 5\n Scheduling remove after reboot instead"));
  // Scheduling does not remove the file at once. The platform layer notes the request in this
  // file, so finding the path there shows that MoveFileExW was reached.
  const std::string pending = test::read_file(test::sandbox_path("var/lib/qel/pending-file-operations"));
  EXPECT_NE(pending.find(file), std::string::npos) << pending;
}

// The patterns are the log collection's masks: prefix and suffix may overlap, and an item with
// two '*' fails the deletions rather than being skipped.
TEST_F(PayloadDeletion, PatternsAreTheFileMasksOfTheLogCollection) {
  const std::string dir = test::sandbox_path("masks/");
  // For the mask a*a, "a" matches because its one character serves as both prefix and suffix,
  // "aXa" matches with X in the middle, and "ab" fails on the suffix.
  for (const char* name : {"a", "ab", "aXa"}) test::write_file(dir + name, "x");
  RoadPayload payload(2, L"masks");
  for (const char* name : {"a", "ab", "aXa"}) payload.AddFile(2, wide(dir + name), false, L"");
  finish(payload, SubmitState::Sent);
  settings_->Set(L"wzdef://config/BugReport/FilesToDeleteOnSubmit", L"a*a");
  payload.AfterSubmit();
  EXPECT_FALSE(std::filesystem::exists(dir + "a")) << "prefix and suffix overlap";
  EXPECT_FALSE(std::filesystem::exists(dir + "aXa"));
  EXPECT_TRUE(std::filesystem::exists(dir + "ab"));

  // The setting is read afresh by each AfterSubmit. All its items are parsed before the first file
  // is looked at, so the bad second item stops the deletion that the valid "ab" would have caused.
  settings_->Set(L"wzdef://config/BugReport/FilesToDeleteOnSubmit", L"ab;a*b*c");
  const exceptions::error e = test::error_of([&] { payload.AfterSubmit(); });
  EXPECT_EQ(e.code(), -1);
  EXPECT_STREQ(e.what(), "Invalid wildcard: a*b*c. '*' can be specified only once.");
  EXPECT_TRUE(std::filesystem::exists(dir + "ab"));
}

}  // namespace
}  // namespace qel::bugreport
