// A log collection and a performance trace sent to the loopback submission service: the stored
// body listed and extracted with GNU tar, the metadata's type, and the deletions afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app/payloads/log_payload.h"
#include "app/payloads/perftrace_payload.h"
#include "app/testing/submission_fixture.h"
#include "log/testing/log_capture.h"
#include "root/text.h"
#include "test_helpers.h"

namespace qel::bugreport {
namespace {

using qel::test::filetime::kMinute;

std::set<std::string> tar_listing(const std::string& body) {
  int status = -1;
  const std::string listing = test::run_command("tar --quoting-style=literal -tzf '" + body + "'", &status);
  EXPECT_EQ(status, 0) << listing;
  std::set<std::string> names;
  std::size_t start = 0;
  for (std::size_t end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1)
    names.insert(listing.substr(start, end - start));
  return names;
}

class LogsUpload : public testing::SubmissionTest {
 protected:
  void SetUp() override {
    SubmissionTest::SetUp();
    Globals& globals = Globals::Instance();
    globals.path = {root::to_wide(test::sandbox_path("logs"))};
    globals.datapath = root::to_wide(test::sandbox_path("data"));
    globals.configpath = root::to_wide(test::sandbox_path("setup"));
    globals.logpath = root::to_wide(test::sandbox_path("own"));
  }
};

TEST_F(LogsUpload, ReportBodyHoldsExactlyTheCollectedFilesAndTexts) {
  const std::map<std::string, std::string> files = {
      {"logs/a.log", "first log\n"},
      {"logs/sub/b.log", std::string(200000, 'b')},
      {"logs/trace_wpr_record_1.etl", "etl"},
      {"logs/notes.txt", "not collected"},
      {"data/state.json", "{}"},
      {"setup/setup.ini", "[s]\r\n"},
  };
  for (const auto& [path, content] : files) test::write_file(test::sandbox_path(path), content);
  start(R"({"metadata": [{"action": "send"}]})");
  log::test::log_capture capture;
  LogsPayload payload(true);
  ASSERT_TRUE(payload.Submit());
  EXPECT_EQ(payload.lastState, SubmitState::Sent);
  EXPECT_TRUE(capture.contains("info", "* Following logs submit metadata will be sent:"));
  EXPECT_TRUE(capture.contains("info", "  - Type: 102"));
  // The metadata's field 7 (tag 0x38) holds 102, as the service's record escapes the bytes.
  EXPECT_NE(service_->file("001-md.txt").find("8f@"), std::string::npos) << service_->file("001-md.txt");

  const std::string body = service_->record() + "/002-pd.bin";
  const std::set<std::string> expected = {"logs\\a.log",      "sub\\b.log",       "logs\\trace_wpr_record_1.etl",
                                          "data\\state.json", "setup\\setup.ini", "DriverList",
                                          "ProgramFiles",     "LogFiles",         "ProcessList",
                                          "ServiceList"};
  EXPECT_EQ(tar_listing(body), expected);
  const std::string out = test::sandbox_path("extracted");
  std::filesystem::create_directories(out);
  int status = -1;
  test::run_command("tar -xzf '" + body + "' -C '" + out + "'", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(test::read_file(out + "/logs\\a.log"), files.at("logs/a.log"));
  EXPECT_EQ(test::read_file(out + "/sub\\b.log"), files.at("logs/sub/b.log"));
  EXPECT_EQ(test::read_file(out + "/setup\\setup.ini"), files.at("setup/setup.ini"));
  EXPECT_EQ(test::read_file(out + "/LogFiles").substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(test::read_file(out + "/LogFiles").find(test::sandbox_path("logs/a.log") + ";10;"), std::string::npos);

  // After the final outcome only the flagged trace recording goes.
  payload.AfterSubmit();
  EXPECT_FALSE(std::filesystem::exists(test::sandbox_path("logs/trace_wpr_record_1.etl")));
  EXPECT_TRUE(std::filesystem::exists(test::sandbox_path("logs/a.log")));
}

TEST_F(LogsUpload, FilterThatCannotRunSendsNothing) {
  test::write_file(test::sandbox_path("logs/a.log"), "secret");
  start(R"({"metadata": [{"action": "send"}]})");
  LogsPayload payload(false);
  payload.fileFilter = L"*.log;a*b*c";
  EXPECT_FALSE(payload.Submit());
  EXPECT_EQ(payload.lastState, SubmitState::Empty);
  EXPECT_EQ(count_requests("/V1/PD/"), 0u);
}

TEST_F(LogsUpload, TraceBodyHoldsItsFilesWhichAreDeletedAfterwards) {
  for (const char* file : {"logs/a.etl", "logs/a.etl.xml", "logs/a.txt", "logs/b.etl"})
    test::write_file(test::sandbox_path(file), file);
  start(R"({"metadata": [{"action": "send"}]})");
  auto payloads = CreatePerfTracePayloads();
  ASSERT_EQ(payloads.size(), 2u);
  PerfTracePayload& trace = payloads[0]->Name() == L"a" ? *payloads[0] : *payloads[1];
  ASSERT_EQ(trace.CheckReadiness(false), PayloadReadiness::ReadyToSend);
  ASSERT_TRUE(trace.Submit());
  // Field 7 holds 199 (C7 01) and field 8, the total size, 0: the files are not gathered yet.
  EXPECT_NE(service_->file("001-md.txt").find("8\\307\\001@\\000"), std::string::npos) << service_->file("001-md.txt");
  EXPECT_EQ(tar_listing(service_->record() + "/002-pd.bin"),
            (std::set<std::string>{"logs\\a.etl", "logs\\a.etl.xml", "logs\\a.txt"}));
  trace.AfterSubmit();
  for (const char* gone : {"logs/a.etl", "logs/a.etl.xml", "logs/a.txt"})
    EXPECT_FALSE(std::filesystem::exists(test::sandbox_path(gone))) << gone;
  EXPECT_TRUE(std::filesystem::exists(test::sandbox_path("logs/b.etl")));
}

TEST_F(LogsUpload, TraceRetriesAfterThirtyMinutesAndGivesUpAfterTenFailures) {
  test::write_file(test::sandbox_path("logs/a.etl"), "a");
  PerfTracePayload trace(L"a", 0);
  constexpr std::int64_t start_time = 17'000'000'000'000'000;
  testing::set_current_ticks(start_time);
  trace.RecordSubmitState(SubmitState::SubmitError);
  testing::set_current_ticks(start_time + 30 * kMinute);
  EXPECT_EQ(trace.CheckReadiness(false), PayloadReadiness::RetryLater);
  EXPECT_EQ(trace.CheckReadiness(true), PayloadReadiness::ReadyToSend);
  testing::set_current_ticks(start_time + 30 * kMinute + 1);
  EXPECT_EQ(trace.CheckReadiness(false), PayloadReadiness::ReadyToSend);
  for (int i = 0; i < 8; ++i) trace.RecordSubmitState(SubmitState::LocalError);
  testing::set_current_ticks(start_time + 100 * kMinute);
  EXPECT_EQ(trace.CheckReadiness(false), PayloadReadiness::ReadyToSend);  // nine failures
  trace.RecordSubmitState(SubmitState::UnknownAnswer);
  testing::set_current_ticks(start_time + 200 * kMinute);
  EXPECT_EQ(trace.CheckReadiness(false), PayloadReadiness::GivenUp);
}

}  // namespace
}  // namespace qel::bugreport
