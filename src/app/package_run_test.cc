/*
 * Checks how payload outcomes become a SubmitResult at three levels (one payload, one package
 * type, a run over dump folders) and when a client may send at all. Scripted payloads come in
 * through a replaced builder table and note their calls in the fixture's calls_, so a test can
 * check result, calls and captured log together. Both fixtures work on the process-wide Globals,
 * which they reset before and after a test; the payload fixture also puts a builder table back.
 */
#include "app/package_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "crashguard/dump_finder.h"
#include "log/testing/log_capture.h"
#include "root/exceptions.h"
#include "root/text.h"
#include "sandbox.h"
#include "settings/testing/settings_double.h"

namespace qel::bugreport {
namespace {

// A payload whose answers are set by the test and whose calls are recorded.
class ScriptedPayload final : public Payload {
 public:
  struct Script {
    // Cast to PayloadReadiness as it is, so a script can also give a number the code under test
    // does not expect, such as 6.
    std::uint32_t readiness = 0;
    bool submitted = true;
    // Takes effect only when submitted is false and nothing is thrown.
    SubmitState state_after_failure = SubmitState::SubmitError;
    int throws = 0;  // 1: std::runtime_error from Submit, 2: an int from Submit
  };
  ScriptedPayload(std::wstring name, Script script, std::vector<std::string>* calls)
      : name_(std::move(name)), script_(script), calls_(calls) {}

  std::uint32_t TypeId() const override { return 1; }
  std::uint32_t SubType() const override { return 2; }
  void Timestamp(std::int64_t& time) const override { time = 0; }
  std::wstring Name() const override { return name_; }
  std::int32_t MaxFailures() const override { return 3; }
  bool SubmitToServer(const std::string&, const std::string&) override { return false; }
  bool Submit() override {
    calls_->push_back("Submit " + root::to_narrow(name_));
    // Both throws come before lastState is set, so a LocalError seen afterwards was written by the
    // code under test and not by this payload.
    if (script_.throws == 1) throw std::runtime_error("no client");
    if (script_.throws == 2) throw 42;
    if (!script_.submitted) lastState = script_.state_after_failure;
    return script_.submitted;
  }
  PayloadReadiness CheckReadiness(bool force) override {
    calls_->push_back(std::string("CheckReadiness ") + (force ? "forced" : "plain"));
    return static_cast<PayloadReadiness>(script_.readiness);
  }
  void AfterSubmit() override { calls_->push_back("AfterSubmit " + root::to_narrow(name_)); }
  void PrepareContents() override {}
  void Delete(const FileInfo&) override {}

 private:
  std::wstring name_;
  Script script_;
  // Not owned: points to calls_ of the fixture, which must outlive the payload. Payloads of one
  // list share it, so it also shows the order of calls across them.
  std::vector<std::string>* calls_;
};

class PackageRun : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_globals(); }
  void TearDown() override {
    // A table left installed would hold lambdas that point to this fixture or to locals of the
    // test body, both gone by the next test.
    testing::set_payload_builders(previous_);
    testing::reset_globals();
  }
  std::unique_ptr<Payload> Make(const std::wstring& name, ScriptedPayload::Script script) {
    return std::make_unique<ScriptedPayload>(name, script, &calls_);
  }
  // The perf-trace entry of the table builds the given scripts, in order.
  void PerfTraces(std::vector<ScriptedPayload::Script> scripts) {
    PayloadBuilders table;
    // The scripts are captured by value because the list is built later, when PerfTraces has
    // returned. Names count from 0, so three scripts give trace0, trace1 and trace2.
    table.perf_traces = [this, scripts] {
      PayloadList list;
      int n = 0;
      for (const auto& s : scripts) list.push_back(Make(L"trace" + std::to_wstring(n++), s));
      return list;
    };
    // Keeps the table that was in force before. A second call without putting that one back would
    // overwrite previous_ with a scripted table.
    previous_ = testing::set_payload_builders(std::move(table));
  }

  std::vector<std::string> calls_;
  PayloadBuilders previous_;
  log::test::log_capture log_;
};

// Readiness 0 leads to Submit; 1 to 5 give a result without it but still call AfterSubmit. An
// unknown readiness and an exception from Submit both give SubmitFailed and skip AfterSubmit.
TEST_F(PackageRun, EachPayloadOutcomeGivesItsResult) {
  using S = SubmitState;
  struct Case {
    const char* what;
    // A row fills the script fields in declaration order and leaves the rest at their defaults:
    // {4} is readiness 4 with submitted true and no throw, so the readiness alone keeps Submit
    // from being called.
    ScriptedPayload::Script script;
    SubmitResult expected;
    bool submit_called;
    bool after_submit_called;
  } cases[] = {
      {"submitted", {0, true}, SubmitResult::Submitted, true, true},
      {"postponed", {0, false, S::Postponed}, SubmitResult::RefusedByService, true, true},
      {"not wanted", {0, false, S::NotWanted}, SubmitResult::RefusedByService, true, true},
      {"submit error", {0, false, S::SubmitError}, SubmitResult::SubmitFailed, true, true},
      {"unknown answer", {0, false, S::UnknownAnswer}, SubmitResult::SubmitFailed, true, true},
      {"already reported", {1}, SubmitResult::NothingToSubmit, false, true},
      {"retry later", {2}, SubmitResult::SkippedRetryLater, false, true},
      {"given up", {3}, SubmitResult::SubmitFailed, false, true},
      {"too old", {4}, SubmitResult::SkippedTooOld, false, true},
      {"too large", {5}, SubmitResult::SkippedTooLarge, false, true},
      {"unknown readiness", {6}, SubmitResult::SubmitFailed, false, false},
      {"standard exception", {0, true, S::Sent, 1}, SubmitResult::SubmitFailed, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The list belongs to the fixture and would otherwise carry the calls of the row before into
    // the counts.
    calls_.clear();
    ScriptedPayload payload(L"p", c.script, &calls_);
    EXPECT_EQ(SubmitPayload(payload, true), c.expected);
    EXPECT_EQ(calls_.front(), "CheckReadiness forced");
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "Submit p"), c.submit_called ? 1 : 0);
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "AfterSubmit p"), c.after_submit_called ? 1 : 0);
  }
  // The capture gathers over the whole loop, so these lines may come from different rows; status 4
  // belongs to the "too old" row.
  EXPECT_TRUE(log_.contains("notice", "Payload was successfully submitted"));
  EXPECT_TRUE(log_.contains("notice", "Payload was NOT submitted"));
  EXPECT_TRUE(log_.contains("notice", "Payload was skipped due to readiness status: 4"));
  EXPECT_TRUE(log_.contains("warning", "Returnwire client couldn't be initialized"));
}

// SubmitPayload turns a std::exception into a result instead of letting it out, and LocalError
// ends up both in the payload and in the history.
TEST_F(PackageRun, AFailingPayloadRecordsALocalError) {
  ScriptedPayload payload(L"broken", {0, true, SubmitState::Sent, 1}, &calls_);
  EXPECT_EQ(SubmitPayload(payload, false), SubmitResult::SubmitFailed);
  EXPECT_EQ(payload.lastState, SubmitState::LocalError);
  // The 1 is the value TypeId gives; the second argument is the payload's name.
  const auto history = Globals::Instance().history.GetHistory(1, L"broken");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].state, SubmitState::LocalError);
}

// An int is not a std::exception, so it takes another path than a runtime_error: SubmitPerfTraces
// throws a fatal instead of returning SubmitFailed. The history entry is still made, under trace1,
// the second of the three scripts.
TEST_F(PackageRun, ANonStandardExceptionEndsTheTypeWithAFatal) {
  PerfTraces({{0, true}, {0, true, SubmitState::Sent, 2}, {0, true}});
  EXPECT_THROW(SubmitPerfTraces(false), exceptions::fatal);
  EXPECT_TRUE(log_.contains("fatal", "Unknown failure in payload upload"));
  EXPECT_EQ(Globals::Instance().history.GetHistory(1, L"trace1").at(0).state, SubmitState::LocalError);
  // The payload after the one that threw is never handled.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "Submit trace2"), 0);
}

// The order of the SubmitResult values matters here: moving one changes what a mixed run reports.
// Submitted lies below RefusedByService and SkippedTooOld, and RefusedByService below
// SubmitFailed. With submitted, postponed, submitted the result stays at RefusedByService, since
// the last submit cannot lower it.
TEST_F(PackageRun, TheLargestResultOfATypeWins) {
  struct Case {
    const char* what;
    std::vector<ScriptedPayload::Script> scripts;
    SubmitResult expected;
  } cases[] = {
      {"no payload", {}, SubmitResult::NothingToSubmit},
      {"all submitted", {{0, true}, {0, true}}, SubmitResult::Submitted},
      {"submitted and too old", {{0, true}, {4}}, SubmitResult::SkippedTooOld},
      {"one refusal among submits", {{0, true}, {0, false, SubmitState::Postponed}, {0, true}},
       SubmitResult::RefusedByService},
      {"a failure outweighs a refusal", {{0, false, SubmitState::SubmitError}, {0, false, SubmitState::NotWanted}},
       SubmitResult::SubmitFailed},
      {"given up", {{0, true}, {3}}, SubmitResult::SubmitFailed},
      {"already reported only", {{1}, {1}}, SubmitResult::NothingToSubmit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PerfTraces(c.scripts);
    Globals::Instance().send = {PackageType::PerfTrace};
    PackageTypeContext context{PackageType::PerfTrace, {}};
    EXPECT_EQ(RunPackageType(context), c.expected);
    // Done inside the loop so that the next PerfTraces saves the original table in previous_ and
    // not the scripted one of this row.
    testing::set_payload_builders(previous_);
  }
}

// RunPackageType has no force argument, so the flag has to come from Globals. Readiness 1 ends the
// payload before Submit, but the check itself is already noted.
TEST_F(PackageRun, TheForceFlagOfTheOptionsReachesTheReadinessCheck) {
  PerfTraces({{1}});
  Globals::Instance().force = true;
  PackageTypeContext context{PackageType::PerfTrace, {}};
  RunPackageType(context);
  ASSERT_FALSE(calls_.empty());
  EXPECT_EQ(calls_.front(), "CheckReadiness forced");
}

TEST_F(PackageRun, AnUnknownTypeIsFatal) {
  // The cast gives a type that RunPackageType does not handle; it must stop with a fatal and not
  // pass for NothingToSubmit.
  PackageTypeContext context{static_cast<PackageType>(9), {}};
  EXPECT_THROW(RunPackageType(context), exceptions::fatal);
}

// The missing folder comes first in the path list to show that it is logged and passed over
// without ending the run: the existing one after it is still handled.
TEST_F(PackageRun, DumpFoldersAreHandledOneByOne) {
  const std::string good = test::sandbox_path("dumps");
  std::filesystem::create_directories(good);
  const std::string missing = test::sandbox_path("nowhere");
  PayloadBuilders table;
  std::vector<std::wstring> folders_seen;
  // Capturing by reference is enough, because SubmitDumps calls the builder while the test body is
  // still running.
  table.dumps = [&](const crashguard::DumpFinder& finder, const std::wstring& filter) {
    folders_seen.push_back(finder.Folder());
    EXPECT_EQ(filter, L"*.dmp");
    PayloadList list;
    list.push_back(Make(L"/x/dumps/one.dmp", {0, true}));
    list.push_back(Make(L"two.dmp", {4}));
    return list;
  };
  previous_ = testing::set_payload_builders(std::move(table));
  Globals::Instance().path = {root::to_wide(missing), root::to_wide(good)};
  // One dump is submitted and the other has readiness 4; the larger result wins, as it does for a
  // package type.
  EXPECT_EQ(SubmitDumps(false, L"*.dmp"), SubmitResult::SkippedTooOld);
  // Exactly one call means that the builder was not asked about the missing folder.
  ASSERT_EQ(folders_seen.size(), 1u);
  EXPECT_TRUE(log_.contains("error", "Dump directory does not exist: '" + missing + "'"));
  EXPECT_TRUE(log_.contains("info", "Found (2) dumps to try to report"));
  EXPECT_TRUE(log_.contains("notice", "Done submitting dumps with result: 4"));
}

// The builder's exception is caught and logged inside SubmitDumps and does not reach the caller.
// No dump was handled before it, so the result is still NothingToSubmit.
TEST_F(PackageRun, AnErrorInAFolderKeepsWhatItsEarlierDumpsGave) {
  const std::string folder = test::sandbox_path("dumps");
  std::filesystem::create_directories(folder);
  PayloadBuilders table;
  // The return type is written out because it would be deduced as void for a body that only
  // throws, which does not fit the table entry.
  table.dumps = [&](const crashguard::DumpFinder&, const std::wstring&) -> PayloadList {
    throw exceptions::error("listing failed");
  };
  previous_ = testing::set_payload_builders(std::move(table));
  Globals::Instance().path = {root::to_wide(folder)};
  EXPECT_EQ(SubmitDumps(false, L""), SubmitResult::NothingToSubmit);
  EXPECT_TRUE(log_.contains("error", "Dump upload failed with error: listing failed"));
}

// A default table has no builders; the four types listed must treat that like an empty list and
// not as an error.
TEST_F(PackageRun, TypesWithoutBuildersSubmitNothing) {
  previous_ = testing::set_payload_builders({});
  for (PackageType type : {PackageType::Logs, PackageType::Report, PackageType::PerfTrace, PackageType::Submits}) {
    PackageTypeContext context{type, {}};
    EXPECT_EQ(RunPackageType(context), SubmitResult::NothingToSubmit);
  }
}

// Logs and Report share one table entry and are told apart by its bool: false for Logs, true for
// Report. The entry returns a single payload, unlike dumps and perf_traces, which return a list.
// The filter is taken from Globals, since the context carries none here.
TEST_F(PackageRun, TheLogCollectionGetsTheReportFlavourAndTheFilter) {
  PayloadBuilders table;
  std::vector<std::pair<bool, std::wstring>> asked;
  table.log_collection = [&](bool report, const std::wstring& filter) {
    asked.emplace_back(report, filter);
    return Make(L"logs", {0, false, SubmitState::NotWanted});
  };
  previous_ = testing::set_payload_builders(std::move(table));
  Globals::Instance().filter = L"*.log";
  PackageTypeContext logs{PackageType::Logs, {}};
  PackageTypeContext report{PackageType::Report, {}};
  EXPECT_EQ(RunPackageType(logs), SubmitResult::RefusedByService);
  EXPECT_EQ(RunPackageType(report), SubmitResult::RefusedByService);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], std::make_pair(false, std::wstring(L"*.log")));
  EXPECT_EQ(asked[1], std::make_pair(true, std::wstring(L"*.log")));
}

class ClientGate : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_globals(); }
  void TearDown() override { testing::reset_globals(); }
  bool Allowed(PackageType type = PackageType::Dumps) {
    // The settings double is in place only while this call runs; a value set through settings_
    // between two calls is seen by the next one.
    settings::testing::ScopedSettingsModule scope(settings_);
    PackageTypeContext context{type, {}};
    return IsAllowedToSend(context, type);
  }
  Globals& globals() { return Globals::Instance(); }
  std::shared_ptr<settings::testing::SettingsDouble> settings_ = std::make_shared<settings::testing::SettingsDouble>();
  log::test::log_capture log_;
};

// The part after the last dash is read as a hexadecimal number, and the client may send when the
// fraction divides it. The row of sixteen f digits is 18446744073709551615, the largest 64-bit
// value, which ends in 5 and so passes a fraction of 5. A fraction of 1 divides every number.
TEST_F(ClientGate, TheIdentifierDecidesForAFraction) {
  struct Case {
    const wchar_t* guid;
    std::int32_t fraction;
    bool allowed;
  } cases[] = {
      {L"0123-4567-a", 5, true},    // 10 % 5 == 0
      {L"0123-4567-a", 3, false},   // 10 % 3 == 1
      {L"x-1E", 3, true},           // 30
      {L"x-1Ezz", 3, true},         // leading digits only
      {L"x-ffffffffffffffff", 5, true},
      {L"x-7", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(root::to_narrow(c.guid));
    testing::reset_globals();
    globals().guid = c.guid;
    globals().fraction = c.fraction;
    EXPECT_EQ(Allowed(), c.allowed);
  }
  EXPECT_TRUE(log_.contains("info", "Dump reporting fraction is: (5)"));
}

// Zero stands for "no number". "abc" gives 0 although its letters are hexadecimal digits, because
// no dash comes before them; "abc-xyz" gives 0 because x is not such a digit.
TEST_F(ClientGate, IdentifierNumbers) {
  EXPECT_EQ(IdentifierNumber(L"a-b-00a"), 10u);
  EXPECT_EQ(IdentifierNumber(L"abc"), 0u);
  EXPECT_EQ(IdentifierNumber(L"abc-"), 0u);
  EXPECT_EQ(IdentifierNumber(L"abc-xyz"), 0u);
  EXPECT_EQ(IdentifierNumber(L""), 0u);
}

TEST_F(ClientGate, WithoutANumberTheDrawDecides) {
  // The C library's generator seeded with 1 draws 1804289383, 846930886, 1681692777, 1714636915,
  // 1957747793, 424238335, 719885386, 1649760492, 596516649, 1189641421, 1025202362, 1350490027;
  // a draw passes a fraction of 3 when it leaves 1 divided by 3.
  globals().guid = L"no-number-";
  globals().fraction = 3;
  // For example, 1804289383 leaves 1, so the first entry is true, and 1681692777 leaves 0, so the
  // third is false.
  const bool expected[] = {true, true, false, true, false, true, true, false, false, true, false, true};
  // Seeded after the setup and right before the loop: another rand call in between would shift the
  // sequence against the expected values. One Allowed call takes one draw, so the twelve entries
  // match the twelve numbers in order.
  std::srand(1);
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(Allowed(), expected[i]) << i;
}

// Zero cannot serve as a divisor, so it needs an answer of its own. The guid holds 10, a usable
// number, and still does not pass until sent is set.
TEST_F(ClientGate, FractionZeroOnlyPassesAfterASubmit) {
  globals().guid = L"x-0a";
  globals().fraction = 0;
  EXPECT_FALSE(Allowed());
  globals().sent = true;
  EXPECT_TRUE(Allowed());
}

// The switch is stronger than the other conditions: fraction and sent stay the same through the
// test, and changing the setting from 0 to 1 is what turns the refusal into a pass.
TEST_F(ClientGate, TheCommunitySwitchTurnsEverythingOff) {
  settings_->Set(L"wzcfg://settings/Common/PropertyCommunity", 0);
  globals().fraction = 1;
  globals().sent = true;
  EXPECT_FALSE(Allowed());
  EXPECT_TRUE(log_.contains("info", "Dump reporting (bexal! community) is set to OFF"));
  settings_->Set(L"wzcfg://settings/Common/PropertyCommunity", 1);
  EXPECT_TRUE(Allowed());
}

}  // namespace
}  // namespace qel::bugreport
