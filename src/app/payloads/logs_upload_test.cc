// A log collection and a performance trace sent to the loopback submission service: the stored
// body listed and extracted with GNU tar, the metadata's type, and the deletions afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

#include "RWSubmit.pb.h"
#include "app/escaped_name.h"
#include "app/payloads/log_payload.h"
#include "app/payloads/perftrace_payload.h"
#include "app/testing/submission_fixture.h"
#include "log/testing/log_capture.h"
#include "root/text.h"
#include "test_helpers.h"

namespace qel::bugreport {
namespace {

using qel::test::filetime::kMinute;

// The entry names of a stored body, in archive order, as GNU tar lists them (bytes as they are).
std::vector<std::string> tar_names(const std::string& body) {
  int status = -1;
  const std::string listing = test::run_command("tar --quoting-style=literal -tzf '" + body + "'", &status);
  EXPECT_EQ(status, 0) << listing;
  std::vector<std::string> names;
  std::size_t start = 0;
  for (std::size_t end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1)
    names.push_back(listing.substr(start, end - start));
  return names;
}

std::set<std::string> tar_listing(const std::string& body) {
  const std::vector<std::string> names = tar_names(body);
  return {names.begin(), names.end()};
}

// The bytes of a quoted string as `protoc --decode_raw` prints it (C escapes, octal bytes).
std::string unquote(std::string_view quoted) {
  std::string bytes;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] != '\\') {
      bytes.push_back(quoted[i]);
    } else if (quoted[i + 1] >= '0' && quoted[i + 1] <= '7') {
      bytes.push_back(static_cast<char>(std::stoi(std::string(quoted.substr(i + 1, 3)), nullptr, 8)));
      i += 3;
    } else {
      const char c = quoted[++i];
      bytes.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c);
    }
  }
  return bytes;
}

// Field 19 of the first metadata the service received, decoded by protoc, in message order.
std::vector<std::string> metadata_file_names(const test::submission_service& service) {
  RwRequest request;
  EXPECT_TRUE(request.ParseFromString(service.file("001-md.bin")));
  const std::string file = test::write_file(test::sandbox_path("metadata.bin"), request.payload_metadata());
  int status = -1;
  const std::string text = test::run_command("protoc --decode_raw < '" + file + "'", &status);
  EXPECT_EQ(status, 0) << text;
  std::vector<std::string> names;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line = std::string_view(text).substr(start, end - start);
    if (line.starts_with("19: \"")) names.push_back(unquote(line.substr(4)));
  }
  return names;
}

// Malformed UTF-8 comes back from the round trip with U+FFFD in its place.
bool is_utf8(const std::string& bytes) { return root::to_narrow(root::to_wide(bytes)) == bytes; }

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

// Mended: a file name that is not UTF-8 went into the body as its own bytes but into the
// metadata with U+FFFD in place of them, so that two such files shared one name there. Body and
// metadata now carry one text per file, in one order: the name itself when it is UTF-8, else its
// escaped form (as a name starting with the escape mark is too, so that no two names meet).
TEST_F(LogsUpload, BodyEntriesAndMetadataCarryOneUtf8NamePerFile) {
  for (const char* path : {"logs/bad\xFF.log", "logs/bad\xFE.log", "logs/caf\xC3\xA9.log", "logs/*dir/x.log"})
    test::write_file(test::sandbox_path(path), path);
  start(R"({"metadata": [{"action": "send"}]})");
  LogsPayload payload(false);
  ASSERT_TRUE(payload.Submit());

  const std::vector<std::string> entries = tar_names(service_->record() + "/002-pd.bin");
  EXPECT_EQ(metadata_file_names(*service_), entries);
  EXPECT_EQ(
      std::set<std::string>(entries.begin(), entries.end()),
      (std::set<std::string>{"*logs\\bad%dcff;.log", "*logs\\bad%dcfe;.log", "logs\\caf\xC3\xA9.log", "**dir\\x.log"}));
  for (const std::string& entry : entries) EXPECT_TRUE(is_utf8(entry)) << entry;
  // The escaped form gives the name back: the stray byte as the layer names it.
  EXPECT_EQ(UnescapeName(L"*logs\\bad%dcff;.log"), L"logs\\bad\xDCFF.log");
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
