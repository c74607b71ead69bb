// Dump payloads: creation from the dump finder, readiness with an injected clock, the size
// settings, the content filter's search (against Python's bytes.find), the exchange with the
// loopback submission service and the deletion of dumps.
#include "app/payloads/dump_payload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <sstream>

#include "app/content_match.h"
#include "app/testing/submission_fixture.h"
#include "expect_error.h"
#include "log/testing/log_capture.h"
#include "platform/testing/fault_injection.h"
#include "platform/testing/winreg_test_support.h"
#include "platform/winreg.h"
#include "root/format.h"
#include "root/text.h"
#include "test_helpers.h"

namespace qel::bugreport {
namespace {

using qel::test::filetime::kDay;
using qel::test::filetime::kSecond;
constexpr std::int64_t kMiB = 1 << 20;

// A file of `size` bytes (sparse beyond its head) with the given last-write second.
std::string make_dump(const std::string& path, std::int64_t size, std::int64_t seconds,
                      const std::string& head = "MDMP") {
  test::write_file(path, head);
  int status = -1;
  test::run_command("truncate -s " + std::to_string(size) + " '" + path + "' && touch -d @" + std::to_string(seconds) +
                        " '" + path + "'",
                    &status);
  EXPECT_EQ(status, 0);
  return path;
}

using qel::test::now_seconds;

class DumpPayloadTest : public testing::SubmissionTest {
 protected:
  void SetUp() override {
    SubmissionTest::SetUp();
    folder_ = test::sandbox_path("dumps");
    std::filesystem::create_directories(folder_);
    finder_.emplace(root::to_wide(folder_), L"qel");
    // The dumps these tests make "now" were written a minute ago as the run sees it: a dump
    // written within seconds of the run is left for a later run.
    testing::set_current_ticks((now_seconds() + 60) * kSecond);
  }
  std::string folder_;
  std::optional<crashguard::DumpFinder> finder_;
};

TEST_F(DumpPayloadTest, ReadinessByAgeSizeAndHistory) {
  const std::int64_t t = now_seconds();  // later than the test program's file
  const std::string small = make_dump(folder_ + "/small.dmp", 1000, t);
  const std::string big = make_dump(folder_ + "/big.dmp", 2 * kMiB, t);
  settings_->Set(L"wzdef://config/Common/MaxDumpSizeToRetry", std::int32_t{1});
  DumpPayload small_dump(*finder_, {root::to_wide(small), crashguard::UserDump, t * kSecond});
  DumpPayload big_dump(*finder_, {root::to_wide(big), crashguard::UserDump, t * kSecond});
  DumpPayload ancient(*finder_, {root::to_wide(small), crashguard::UserDump, 1000 * kSecond});

  testing::set_current_ticks(t * kSecond + 14 * kDay - kSecond);
  EXPECT_EQ(small_dump.CheckReadiness(false), PayloadReadiness::ReadyToSend);
  testing::set_current_ticks(t * kSecond + 14 * kDay);
  EXPECT_EQ(small_dump.CheckReadiness(false), PayloadReadiness::ReadyToSend);  // exactly 14 days
  testing::set_current_ticks(t * kSecond + 14 * kDay + kSecond);
  {
    log::test::log_capture capture;
    EXPECT_EQ(small_dump.CheckReadiness(false), PayloadReadiness::TooOld);
    EXPECT_TRUE(capture.contains("notice", "Dump is too old, skipping..."));
  }
  EXPECT_EQ(small_dump.CheckReadiness(true), PayloadReadiness::ReadyToSend);
  // Older than the running program's file.
  testing::set_current_ticks(1000 * kSecond + kDay);
  EXPECT_EQ(ancient.CheckReadiness(false), PayloadReadiness::TooOld);

  // A failed attempt: two hours before the next; a big dump whose attempt never reached the
  // service is retried like any other, one the service answered is not.
  const std::int64_t attempt = t * kSecond + kDay;
  testing::set_current_ticks(attempt);
  EXPECT_EQ(big_dump.CheckReadiness(false), PayloadReadiness::ReadyToSend);  // no attempt yet
  Globals::Instance().history.Record(1, root::to_wide(small), SubmitState::SubmitError);
  Globals::Instance().history.Record(1, root::to_wide(big), SubmitState::SubmitError);
  testing::set_current_ticks(attempt + 2 * 3600 * kSecond);
  EXPECT_EQ(small_dump.CheckReadiness(false), PayloadReadiness::RetryLater);
  testing::set_current_ticks(attempt + 2 * 3600 * kSecond + 1);
  EXPECT_EQ(small_dump.CheckReadiness(false), PayloadReadiness::ReadyToSend);
  EXPECT_EQ(big_dump.CheckReadiness(false), PayloadReadiness::ReadyToSend);
  Globals::Instance().history.Record(1, root::to_wide(big), SubmitState::UnknownAnswer);
  {
    log::test::log_capture capture;
    EXPECT_EQ(big_dump.CheckReadiness(false), PayloadReadiness::TooLarge);
    EXPECT_TRUE(capture.contains("notice", "Not retrying dump larger than (1048576) bytes"));
  }
  // A postponed dump is never too large.
  Globals::Instance().history.Record(1, root::to_wide(big), SubmitState::Postponed);
  testing::set_current_ticks(attempt + 5 * 3600 * kSecond);
  EXPECT_EQ(big_dump.CheckReadiness(false), PayloadReadiness::ReadyToSend);
  // Given up after three failures, reported after a final outcome.
  for (int i = 0; i < 3; ++i) Globals::Instance().history.Record(1, root::to_wide(small), SubmitState::LocalError);
  testing::set_current_ticks(attempt + 10 * 3600 * kSecond);
  EXPECT_EQ(small_dump.CheckReadiness(false), PayloadReadiness::GivenUp);
  Globals::Instance().history.Record(1, root::to_wide(small), SubmitState::Empty);
  log::test::log_capture capture;
  EXPECT_EQ(small_dump.CheckReadiness(false), PayloadReadiness::AlreadyReported);
  EXPECT_TRUE(capture.contains("notice", "Dump already reported, skipping..."));
}

TEST_F(DumpPayloadTest, SizeSettingsInMebibytes) {
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(DumpSizeToDeleteImmediately(), 5 * kMiB);
  EXPECT_EQ(MaxDumpSizeToRetry(), 1024 * kMiB);
  struct delete_case {
    std::int64_t mebibytes;
    std::int64_t bytes;
  } deletes[] = {
      {1, kMiB},         {0, 0}, {-1, 5 * kMiB}, {largest >> 20, (largest >> 20) << 20}, {(largest >> 20) + 1, largest},
      {largest, largest}};
  for (const delete_case& c : deletes) {
    SCOPED_TRACE(c.mebibytes);
    settings_->Set(L"wzdef://config/Common/DumpSizeToDeleteImmediately", c.mebibytes);
    EXPECT_EQ(DumpSizeToDeleteImmediately(), c.bytes);
  }
  struct retry_case {
    std::int32_t mebibytes;
    std::int64_t bytes;
  } retries[] = {
      {1, kMiB},
      {2048, 2048 * kMiB},
      {4096, 4096 * kMiB},
      {-5, 1024 * kMiB},
      {std::numeric_limits<std::int32_t>::max(), std::int64_t{std::numeric_limits<std::int32_t>::max()} << 20}};
  for (const retry_case& c : retries) {
    SCOPED_TRACE(c.mebibytes);
    settings_->Set(L"wzdef://config/Common/MaxDumpSizeToRetry", c.mebibytes);
    EXPECT_EQ(MaxDumpSizeToRetry(), c.bytes);
  }
  settings_->Set(L"wzdef://config/Common/MaxDumpSizeToRetry", L"not a number");
  EXPECT_EQ(MaxDumpSizeToRetry(), 1024 * kMiB);
}

TEST(DumpProducts, KernelDumpsBelongToSomeProducts) {
  for (std::int32_t product : {0, 5, 10, 12, 14, 16, 23, 26, 70, 71, 85, 87, 193, 196})
    EXPECT_TRUE(ProductSendsKernelDumps(product)) << product;
  for (std::int32_t product : {-1, 11, 15, 24, 25, 27, 69, 72, 84, 88, 192, 197})
    EXPECT_FALSE(ProductSendsKernelDumps(product)) << product;
}

TEST_F(DumpPayloadTest, CreatedNewestFirstWithTheDeleteFlag) {
  const std::int64_t t = now_seconds();
  const std::string older = make_dump(folder_ + "/older.dmp", 6 * kMiB, t - 100);
  const std::string newer = make_dump(folder_ + "/newer.dmp", 4 * kMiB, t);
  make_dump(folder_ + "/notes.txt", 10, t);
  Globals::Instance().product = 11;  // user dumps only
  std::vector<std::unique_ptr<Payload>> payloads;
  {
    log::test::log_capture capture;
    payloads = CreateDumpPayloads(*finder_, L"");
    EXPECT_TRUE(capture.contains("info", "* Created payload from '" + newer + "'"));
    EXPECT_TRUE(capture.contains("debug", "Dump '" + older + "' marked for deletion"));
    EXPECT_FALSE(capture.contains("debug", "Dump '" + newer + "' marked for deletion"));
  }
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0]->Name(), root::to_wide(newer));
  EXPECT_EQ(payloads[1]->Name(), root::to_wide(older));
  for (const auto& payload : payloads) {
    ASSERT_EQ(payload->files.size(), 1u);
    EXPECT_EQ(payload->files[0].content->kind, 1u);
    EXPECT_EQ(payload->clientNumber, 1u);
    EXPECT_EQ(payload->TypeId(), 1u);
    EXPECT_EQ(payload->SubType(), 1u);
  }
  EXPECT_FALSE(payloads[0]->files[0].deleteAfterSubmit);
  EXPECT_TRUE(payloads[1]->files[0].deleteAfterSubmit);

  // A status file that does not parse marks every dump.
  Globals::Instance().logpath = root::to_wide(test::sandbox_path("log"));
  test::write_file(test::sandbox_path("log/BugReport.status"), "this|is|not|a|status|line\n");
  Globals::Instance().history.Load();
  ASSERT_TRUE(Globals::Instance().history.IsLoadFailed());
  payloads = CreateDumpPayloads(*finder_, L"");
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_TRUE(payloads[0]->files[0].deleteAfterSubmit);
}

// A dump written within 5 seconds of now, either way, is not listed: its writer may still be at
// it. A later run lists it.
TEST_F(DumpPayloadTest, ADumpWrittenWithinFiveSecondsOfNowIsLeftForALaterRun) {
  const std::int64_t t = now_seconds();
  const std::string dump = make_dump(folder_ + "/fresh.dmp", 1000, t);
  const std::pair<std::int64_t, std::size_t> cases[] = {
      {t * kSecond, 0},           {(t + 5) * kSecond - 1, 0}, {(t + 5) * kSecond, 1},
      {(t - 5) * kSecond + 1, 0}, {(t - 5) * kSecond, 1},
  };
  for (const auto& [now, listed] : cases) {
    SCOPED_TRACE(now - t * kSecond);
    testing::set_current_ticks(now);
    log::test::log_capture capture;
    EXPECT_EQ(CreateDumpPayloads(*finder_, L"").size(), listed);
    EXPECT_EQ(capture.contains("notice",
                               "* Dump '" + dump + "' was written less than 5 seconds ago, leaving it for a later run"),
              listed == 0);
  }
}

// A dump that a process holds open for writing is not listed, however old its last write: its
// writer may go on. Once the writer has closed it, it is.
TEST_F(DumpPayloadTest, ADumpHeldOpenForWritingIsLeftForALaterRun) {
  const std::string dump = make_dump(folder_ + "/held.dmp", 1000, now_seconds() - 3600);
  const int writer = ::open(dump.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  {
    log::test::log_capture capture;
    EXPECT_TRUE(CreateDumpPayloads(*finder_, L"").empty());
    EXPECT_TRUE(
        capture.contains("notice", "* Dump '" + dump + "' is held open for writing, leaving it for a later run"));
  }
  ::close(writer);
  EXPECT_EQ(CreateDumpPayloads(*finder_, L"").size(), 1u);
}

// A dump dated a day ahead counts as written now: listed at once (its age tells nothing), its
// time written to the file, not too old, and after a final record it is reported, not new.
TEST_F(DumpPayloadTest, ADumpDatedAheadIsListedAsWrittenNow) {
  const std::int64_t now = (now_seconds() + 60) * kSecond;
  const std::string dump = make_dump(folder_ + "/ahead.dmp", 1000, now_seconds() + 86400);
  std::vector<std::unique_ptr<Payload>> payloads = CreateDumpPayloads(*finder_, L"");
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0]->rewrittenAt, now);
  EXPECT_EQ(LastWriteTicks(root::to_wide(dump)), now);
  EXPECT_EQ(payloads[0]->CheckReadiness(false), PayloadReadiness::ReadyToSend);
  testing::set_current_ticks(now + kSecond);
  Globals::Instance().history.Record(1, root::to_wide(dump), SubmitState::Sent);
  testing::set_current_ticks(now + 60 * kSecond);
  payloads = CreateDumpPayloads(*finder_, L"");
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0]->CheckReadiness(false), PayloadReadiness::AlreadyReported);
}

// The size limits at their defaults (no setting): a dump of 5 MiB is deleted after a final
// outcome, one byte less is not; a dump above 1 GiB is not offered again once the service
// answered it, one of exactly 1 GiB is.
TEST_F(DumpPayloadTest, TheDefaultSizeLimitsHoldAtTheirBoundaries) {
  const std::int64_t t = now_seconds();
  make_dump(folder_ + "/five.dmp", 5 * kMiB, t);
  make_dump(folder_ + "/below.dmp", 5 * kMiB - 1, t - 1);
  const std::vector<std::unique_ptr<Payload>> payloads = CreateDumpPayloads(*finder_, L"");
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_TRUE(payloads[0]->files[0].deleteAfterSubmit);
  EXPECT_FALSE(payloads[1]->files[0].deleteAfterSubmit);
  const std::pair<std::int64_t, PayloadReadiness> sizes[] = {{1024 * kMiB, PayloadReadiness::RetryLater},
                                                             {1024 * kMiB + 1, PayloadReadiness::TooLarge}};
  for (const auto& [size, readiness] : sizes) {
    SCOPED_TRACE(size);
    const std::string dump = make_dump(folder_ + "/large" + std::to_string(size) + ".dmp", size, t);
    DumpPayload payload(*finder_, {root::to_wide(dump), crashguard::UserDump, t * kSecond});
    Globals::Instance().history.Record(1, root::to_wide(dump), SubmitState::UnknownAnswer);
    EXPECT_EQ(payload.CheckReadiness(false), readiness);
  }
}

TEST(ContentSearchWindow, GrowsForNeedlesOfTwoMegabytes) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {1, 4 * kMiB}, {65537, 4 * kMiB}, {2031617, 4 * kMiB}, {2031618, 8 * kMiB}, {8 * kMiB, 8 * kMiB}};
  for (const auto& [length, window] : cases) EXPECT_EQ(ContentSearchWindow(length), window) << length;
}

// Python's bytes.find over the same bytes, for each needle file: the needle's position, -1 when
// absent; one Python process for all of them.
std::vector<long> python_find(const std::string& file, const std::vector<std::string>& needle_files) {
  std::string command =
      "python3 -c \"import sys; d=open(sys.argv[1],'rb').read(); "
      "[print(d.find(open(n,'rb').read())) for n in sys.argv[2:]]\" '" +
      file + "'";
  for (const std::string& needle : needle_files) command += " '" + needle + "'";
  std::istringstream lines(test::run_command(command));
  std::vector<long> positions;
  for (long position = 0; lines >> position;) positions.push_back(position);
  return positions;
}

TEST(ContentMatch, AcrossViewBoundariesAsPythonFinds) {
  // 10 MiB of bytes below 0xFF: a needle ending in 0xFF is absent.
  const std::string file = test::sandbox_path("content.bin");
  test::run_command(
      "python3 -c \"import random,sys; r=random.Random(7); "
      "open(sys.argv[1],'wb').write(r.randbytes(10*1048576+12345).replace(b'\\xff', b'\\x00'))\" '" +
      file + "'");
  const std::string bytes = test::read_file(file);
  ASSERT_EQ(bytes.size(), 10u * kMiB + 12345);
  std::vector<std::string> needle_files;
  std::vector<bool> found;
  for (std::size_t length : {1u, 2u, 65536u, 65537u, 100000u}) {
    const std::size_t window = ContentSearchWindow(length);
    // Straddling the end of the first view, straddling the end of the second, at the end of the file.
    for (std::size_t at : {window - length / 2 - 1, 2 * window - length / 2 - 1, bytes.size() - length}) {
      SCOPED_TRACE(::testing::Message() << "length " << length << " at " << at);
      std::string needle = bytes.substr(at, length);
      needle_files.push_back(
          test::write_file(test::sandbox_path("needle-" + std::to_string(needle_files.size())), needle));
      found.push_back(ContentContains(root::to_wide(file), needle));
      EXPECT_TRUE(found.back());
      needle.back() = '\xFF';
      needle_files.push_back(
          test::write_file(test::sandbox_path("needle-" + std::to_string(needle_files.size())), needle));
      found.push_back(ContentContains(root::to_wide(file), needle));
      EXPECT_FALSE(found.back());
    }
  }
  const std::vector<long> positions = python_find(file, needle_files);
  ASSERT_EQ(positions.size(), found.size());
  for (std::size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i], positions[i] >= 0) << needle_files[i];
  EXPECT_TRUE(ContentContains(root::to_wide(file), ""));
}

// Plants one needle per start in a file of bytes below 0xF0, each needle opening with its own
// marker byte (0xF0 + its index) so that it can only be found where it was planted, and writes
// each needle and an absent variant (last byte 0xFF) beside it. Prints bytes.find of every
// needle, in order: the planted start, then -1.
constexpr const char* kPlantNeedles = R"(import random, sys
out = sys.argv[1]
r = random.Random(7)
below_markers = bytes(b % 0xF0 for b in range(256))
for layout in sys.argv[2:]:
    length, size, *starts = map(int, layout.split(':'))
    data = bytearray(r.randbytes(size).translate(below_markers))
    for i, at in enumerate(starts):
        data[at] = 0xF0 + i
    data = bytes(data)
    open(f'{out}/{length}.bin', 'wb').write(data)
    for i, at in enumerate(starts):
        needle = data[at:at + length]
        for name, n in (('present', needle), ('absent', needle[:-1] + b'\xff')):
            open(f'{out}/{length}-{i}-{name}', 'wb').write(n)
            print(data.find(n))
)";

TEST(ContentMatch, NeedlesAtViewEdgesAsPythonFinds) {
  const std::string folder = test::sandbox_path("edges");
  std::filesystem::create_directories(folder);
  const std::string script = test::write_file(folder + "/plant.py", kPlantNeedles);
  struct planted {
    std::size_t length;
    std::vector<std::uint64_t> starts;
  };
  std::vector<planted> cases;
  std::string command = "python3 '" + script + "' '" + folder + "'";
  for (std::size_t length : {1u, 2u, 65536u, 65537u, 100000u}) {
    // Views follow one another at multiples of the window.
    const std::uint64_t window = ContentSearchWindow(length);
    const std::uint64_t size = 4 * window + length + 12345;
    // The first start that crosses the end of view 1, a start on the last byte of view 2, a
    // needle ending on the last byte of view 3, one straddling the end of view 4, one ending the
    // file.
    cases.push_back(
        {length,
         {window - length + 1, 2 * window - 1, 3 * window - length, 4 * window - (length + 1) / 2, size - length}});
    command += root::format(" {}:{}", length, size);
    for (std::uint64_t start : cases.back().starts) command += root::format(":{}", start);
  }
  int status = -1;
  std::istringstream lines(test::run_command(command, &status));
  ASSERT_EQ(status, 0);
  for (const planted& c : cases) {
    const std::wstring file = root::to_wide(folder + "/" + std::to_string(c.length) + ".bin");
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "length " << c.length << " at " << c.starts[i]);
      const std::string prefix = folder + "/" + std::to_string(c.length) + "-" + std::to_string(i);
      long present = -2, absent = -2;
      lines >> present >> absent;
      ASSERT_EQ(present, static_cast<long>(c.starts[i])) << "Python finds the needle elsewhere";
      ASSERT_EQ(absent, -1);
      const std::string needle = test::read_file(prefix + "-present");
      ASSERT_EQ(needle.size(), c.length);
      EXPECT_TRUE(ContentContains(file, needle));
      EXPECT_FALSE(ContentContains(file, test::read_file(prefix + "-absent")));
    }
  }
}

TEST(ContentMatch, ErrorsAreThrownNotTakenAsNoMatch) {
  const std::string file = test::write_file(test::sandbox_path("c.dmp"), std::string(100000, 'a'));
  {
    platform::testing::failure_scope faults;
    platform::testing::inject_failure("MapViewOfFile", 8, 1, "c.dmp");
    const exceptions::error e = test::error_of([&] { ContentContains(root::to_wide(file), "aaa"); });
    EXPECT_EQ(e.code(), 8);
  }
  EXPECT_EQ(test::error_of([&] { ContentContains(root::to_wide(test::sandbox_path("missing.dmp")), "a"); }).code(), 2);
  // A FIFO or a link in place of a dump is refused, neither waited on nor followed.
  int status = -1;
  test::run_command("mkfifo '" + test::sandbox_path("fifo.dmp") + "'", &status);
  ASSERT_EQ(status, 0);
  std::filesystem::create_symlink(file, test::sandbox_path("link.dmp"));
  for (const char* name : {"fifo.dmp", "link.dmp"})
    EXPECT_EQ(test::error_of([&] { ContentContains(root::to_wide(test::sandbox_path(name)), "a"); }).code(), 5) << name;
  // A needle as long as the search view would never move the view forward.
  log::test::log_capture capture;
  EXPECT_EQ(test::error_of([&] { ContentContains(root::to_wide(file), std::string(8'400'000, 'a')); }).code(), 87);
  EXPECT_TRUE(capture.contains("error", "Content filter of 8400000 bytes is longer than the search view"));
}

TEST_F(DumpPayloadTest, SubmittedDumpIsUploadedAndDeleted) {
  start();
  const std::int64_t t = now_seconds();
  const std::string dump = make_dump(folder_ + "/crash.dmp", 6 * kMiB, t, "MDMP with a needle inside");
  test::write_file(dump + ".status", "state");
  Globals::Instance().product = 11;
  Globals::Instance().contentfilter = "needle";
  std::vector<std::unique_ptr<Payload>> payloads = CreateDumpPayloads(*finder_, L"");
  ASSERT_EQ(payloads.size(), 1u);
  Payload& payload = *payloads[0];
  log::test::log_capture capture;
  EXPECT_TRUE(payload.Submit());
  EXPECT_EQ(payload.lastState, SubmitState::Sent);
  EXPECT_TRUE(capture.contains("info", "  - Dump type: 1"));
  int status = -1;
  test::run_command("gzip -dc '" + service_->record() + "/002-pd.bin' | cmp - '" + dump + "'", &status);
  EXPECT_EQ(status, 0) << "the uploaded body does not decompress to the dump";
  payload.AfterSubmit();  // sent and marked: the dump and its companion go
  EXPECT_FALSE(std::filesystem::exists(dump));
  EXPECT_FALSE(std::filesystem::exists(dump + ".status"));
  EXPECT_TRUE(capture.contains("info", "Dump has been deleted"));
}

TEST_F(DumpPayloadTest, ContentFilterMissIsEmptyAndMappingFailureKeepsTheDump) {
  start();
  const std::int64_t t = now_seconds();
  const std::string dump = make_dump(folder_ + "/crash.dmp", 1000, t, "MDMP without it");
  Globals::Instance().product = 11;
  Globals::Instance().contentfilter = "needle";
  {
    std::vector<std::unique_ptr<Payload>> payloads = CreateDumpPayloads(*finder_, L"");
    ASSERT_EQ(payloads.size(), 1u);
    platform::testing::failure_scope faults;
    platform::testing::inject_failure("MapViewOfFile", 8, 1, "crash.dmp");
    EXPECT_FALSE(payloads[0]->Submit());
    EXPECT_EQ(payloads[0]->lastState, SubmitState::SubmitError);
    payloads[0]->AfterSubmit();
    EXPECT_TRUE(std::filesystem::exists(dump));
  }
  std::vector<std::unique_ptr<Payload>> payloads = CreateDumpPayloads(*finder_, L"");
  EXPECT_FALSE(payloads[0]->Submit());
  EXPECT_EQ(payloads[0]->lastState, SubmitState::Empty);
  EXPECT_EQ(count_requests("/V1/PD/"), 0u);
  EXPECT_EQ(payloads[0]->CheckReadiness(false), PayloadReadiness::AlreadyReported);
}

TEST_F(DumpPayloadTest, LargeDumpIsOfferedOnceThenDeletedUnlessPostponed) {
  start(R"({"metadata": [{"action": "unknown"}, {"action": "postpone"}]})");
  settings_->Set(L"wzdef://config/Common/MaxDumpSizeToRetry", std::int32_t{1});
  const std::int64_t t = now_seconds();
  for (const char* name : {"first.dmp", "second.dmp"}) {
    SCOPED_TRACE(name);
    const std::string dump = make_dump(folder_ + "/" + name, 2 * kMiB, t);
    DumpPayload payload(*finder_, {root::to_wide(dump), crashguard::UserDump, t * kSecond});
    payload.AddFile(1, root::to_wide(dump), false, L"");
    EXPECT_EQ(payload.CheckReadiness(false), PayloadReadiness::ReadyToSend);  // no attempt yet
    EXPECT_FALSE(payload.Submit());
    const bool postponed = payload.lastState == SubmitState::Postponed;
    EXPECT_EQ(payload.lastState,
              std::string(name) == "first.dmp" ? SubmitState::UnknownAnswer : SubmitState::Postponed);
    payload.AfterSubmit();
    EXPECT_EQ(std::filesystem::exists(dump), postponed);
  }
  EXPECT_EQ(count_requests("/V1/PD/"), 0u);
}

TEST_F(DumpPayloadTest, KernelDumpsJoinForTheirProductsAndAreNeverDeleted) {
  const std::string minidumps = test::sandbox_path("windows/Minidump");
  std::filesystem::create_directories(minidumps);
  platform::HKEY key =
      platform::testing::create_key(platform::HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\CrashControl");
  ASSERT_EQ(platform::testing::set_bytes(key, L"MinidumpDir", platform::REG_SZ,
                                         platform::testing::utf16z(root::to_wide(minidumps))),
            0);
  platform::RegCloseKey(key);
  const std::int64_t t = now_seconds();
  const std::string user = make_dump(folder_ + "/user.dmp", 100, t);
  const std::string kernel = make_dump(minidumps + "/121724-01.dmp", 6 * kMiB, t - 10);
  struct product_case {
    std::int32_t product;
    bool kernel;
  } cases[] = {{-1, false}, {11, false}, {15, false}, {24, false}, {25, false},
               {27, false}, {72, false}, {0, true},   {26, true},  {196, true}};
  for (const product_case& c : cases) {
    SCOPED_TRACE(c.product);
    Globals::Instance().product = c.product;
    const std::vector<std::unique_ptr<Payload>> payloads = CreateDumpPayloads(*finder_, L"");
    ASSERT_EQ(payloads.size(), c.kernel ? 2u : 1u);
    EXPECT_EQ(payloads[0]->Name(), root::to_wide(user));
    if (!c.kernel) continue;
    Payload& dump = *payloads[1];
    EXPECT_EQ(dump.Name(), root::to_wide(kernel));
    EXPECT_EQ(dump.SubType(), 2u);
    EXPECT_TRUE(dump.files[0].deleteAfterSubmit);  // 6 MiB
    Globals::Instance().history.Record(1, root::to_wide(kernel), SubmitState::Sent);
    dump.AfterSubmit();
    EXPECT_TRUE(std::filesystem::exists(kernel));
  }
}

TEST_F(DumpPayloadTest, OnlyUserDumpsAreDeletedAndKeepDeletesNothing) {
  const std::int64_t t = now_seconds();
  const std::string dump = make_dump(folder_ + "/k.dmp", 100, t);
  DumpPayload kernel(*finder_, {root::to_wide(dump), crashguard::KernelMiniDump, t * kSecond});
  kernel.Delete(FileInfo{});
  EXPECT_TRUE(std::filesystem::exists(dump));
  EXPECT_EQ(kernel.SubType(), 2u);
  Globals::Instance().keep = true;
  DumpPayload user(*finder_, {root::to_wide(dump), crashguard::UserDump, t * kSecond});
  {
    log::test::log_capture capture;
    user.Delete(FileInfo{});
    EXPECT_TRUE(capture.contains("info", "Delete disabled by commandline argument"));
  }
  EXPECT_TRUE(std::filesystem::exists(dump));
  Globals::Instance().keep = false;
  user.Delete(FileInfo{});
  EXPECT_FALSE(std::filesystem::exists(dump));
}

}  // namespace
}  // namespace qel::bugreport
