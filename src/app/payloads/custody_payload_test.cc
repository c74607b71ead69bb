// Queued submits: requests made with protoc --encode, their deadlines with an injected clock, the
// exchange with the loopback submission service, and the requests that are refused.
#include "app/payloads/custody_payload.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <functional>

#include "app/testing/submission_fixture.h"
#include "expect_error.h"
#include "log/testing/log_capture.h"
#include "platform/testing/fault_injection.h"
#include "root/text.h"
#include "test_helpers.h"

namespace qel::bugreport {
namespace {

using qel::test::filetime::kSecond;
// Clock values here are 100-nanosecond ticks, so an hour is 36,000,000,000 of them. The
// `retry_until` field counts whole seconds instead and has to be multiplied by kSecond before the
// two are compared.
constexpr std::int64_t kHour = 3600 * kSecond;

// Looks at the entry itself and does not follow links, so a link still counts as present when its
// target is gone. The checks on linked requests and linked queued files depend on that.
bool exists(const std::string& path) {
  return std::filesystem::symlink_status(path).type() != std::filesystem::file_type::not_found;
}

// Gives each test an empty queue as its one payload folder and a file to send that lies outside
// it, so that deleting a request and deleting the file it names can be told apart.
class CustodyTest : public testing::SubmissionTest {
 protected:
  void SetUp() override {
    SubmissionTest::SetUp();
    folder_ = test::sandbox_path("queue");
    std::filesystem::create_directories(folder_);
    // Set explicitly because the mode from create_directories depends on the umask. In a folder
    // that others may write, requests are ignored, and tests expecting a payload would fail.
    std::filesystem::permissions(folder_, std::filesystem::perms(0755));
    Globals::Instance().path = {root::to_wide(folder_)};
    // 70,003 bytes with a tail unlike the rest, so that an upload cut short cannot pass the byte
    // comparison.
    queued_ = test::write_file(test::sandbox_path("files/suspicious.bin"), std::string(70000, 's') + "end");
  }

  // A request file encoded by protoc from the text form of its fields.
  std::string request(const std::string& name, const std::string& text) {
    const std::string path = folder_ + "/" + name;
    // Written outside the queue folder, and overwritten by the next call; protoc has read it by
    // then.
    const std::string text_file = test::write_file(test::sandbox_path("request.txt"), text);
    int status = -1;
    test::run_command(std::string("protoc --encode=com.bexal.rw.plugins.submit.QueuedSubmit --proto_path=") +
                          QEL_PROTO_SOURCE_DIR + " Queue.proto < '" + text_file + "' > '" + path + "'",
                      &status);
    EXPECT_EQ(status, 0) << "protoc --encode";
    // The shell creates the file under the umask: with 002 it would be 0664, which is refused as
    // group-writable.
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    return path;
  }
  // `retry_until` is in seconds since 1970, and 0 counts as not given. The metadata escapes pass
  // through C++ and then the protobuf text form, ending as the bytes 0A 03 61 62 63: field 1,
  // length 3, "abc". The path is pasted in unescaped, so it must hold no quote or backslash.
  std::string valid_request(const std::string& name, const std::string& file, std::int64_t retry_until) {
    return request(name, "client_id: 1\nfile_path: \"" + file + "\"\npayload_metadata: \"\\n\\003abc\"\nretry_until: " +
                             std::to_string(retry_until) + "\n");
  }

  std::string folder_;
  std::string queued_;
};

using qel::test::now_seconds;

TEST_F(CustodyTest, ValidRequestIsSentAndOnlyTheRequestGoes) {
  // The answers are used in order: the first Submit below is told to send, the second that the
  // file is not wanted.
  start(R"({"metadata": [{"action": "send"}, {"action": "not_wanted"}]})");
  const std::string sent = valid_request("a.submit", queued_, now_seconds() + 3600);
  std::vector<std::unique_ptr<Payload>> payloads = CreateCustodyPayloads();
  ASSERT_EQ(payloads.size(), 1u);
  Payload& payload = *payloads[0];
  EXPECT_EQ(payload.Name(), root::to_wide(sent));
  EXPECT_EQ(payload.TypeId(), 3u);
  EXPECT_EQ(payload.clientNumber, 1u);
  ASSERT_EQ(payload.files.size(), 1u);
  EXPECT_EQ(payload.files[0].content->kind, 3u);
  EXPECT_EQ(payload.CheckReadiness(false), PayloadReadiness::ReadyToSend);
  {
    log::test::log_capture capture;
    EXPECT_TRUE(payload.Submit());
    EXPECT_TRUE(capture.contains("notice", "'" + queued_ + "' suspicious file was successfully sent to custody."));
  }
  // The stored metadata bytes went out unchanged, and the queued file as one gzip member.
  EXPECT_NE(service_->file("001-md.txt").find("payload_metadata: \"\\n\\003abc\""), std::string::npos);
  int status = -1;
  // The shell reports the status of cmp, the last command of the pipe; a gzip failure shows up as
  // differing or missing bytes.
  test::run_command("gzip -dc '" + service_->record() + "/002-pd.bin' | cmp - '" + queued_ + "'", &status);
  EXPECT_EQ(status, 0);
  payload.AfterSubmit();
  EXPECT_FALSE(exists(sent));
  EXPECT_TRUE(exists(queued_));

  // "Don't want" removes the request too and keeps the file; `keep` does not apply to requests.
  Globals::Instance().keep = true;
  const std::string unwanted = valid_request("b.submit", queued_, now_seconds() + 3600);
  payloads = CreateCustodyPayloads();
  // One payload again, because the first request has already been deleted from the queue.
  ASSERT_EQ(payloads.size(), 1u);
  // False means only that nothing was uploaded, not that the attempt failed; lastState tells the
  // two apart.
  EXPECT_FALSE(payloads[0]->Submit());
  EXPECT_EQ(payloads[0]->lastState, SubmitState::NotWanted);
  payloads[0]->AfterSubmit();
  EXPECT_FALSE(exists(unwanted));
  EXPECT_TRUE(exists(queued_));
}

// A request whose last attempt failed is tried again once 30 minutes have passed, not before.
TEST_F(CustodyTest, AFailedRequestWaitsThirtyMinutes) {
  // The deadline is a day away, so only the retry interval can decide the outcome.
  const std::string path = valid_request("retry.submit", queued_, now_seconds() + 24 * 3600);
  // A minute ahead, so that the recorded failure is later than the request file's own write time.
  const std::int64_t failed = (now_seconds() + 60) * kSecond;
  testing::set_current_ticks(failed);
  // Filed under type 3 and the request's path, the same pair the payload reports as TypeId and
  // Name.
  Globals::Instance().history.Record(3, root::to_wide(path), SubmitState::SubmitError);
  // The comparison is strict: at exactly 18,000,000,000 ticks after the failure the request still
  // waits, and one tick later it is ready.
  const std::pair<std::int64_t, PayloadReadiness> cases[] = {{30 * 60 * kSecond, PayloadReadiness::RetryLater},
                                                             {30 * 60 * kSecond + 1, PayloadReadiness::ReadyToSend}};
  for (const auto& [after, readiness] : cases) {
    SCOPED_TRACE(after);
    testing::set_current_ticks(failed + after);
    std::vector<std::unique_ptr<Payload>> payloads = CreateCustodyPayloads();
    // A request that must wait is still listed; it is CheckReadiness that holds it back.
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0]->CheckReadiness(false), readiness);
  }
  testing::set_current_ticks(std::nullopt);
}

TEST_F(CustodyTest, DeadlinesWithAndWithoutRetryUntil) {
  // Taken before the file is written, so the file's own time may be slightly later. Checking at 5
  // and 7 hours keeps well clear of the 6-hour limit.
  const std::int64_t created = now_seconds();
  const std::string defaulted = valid_request("default.submit", queued_, 0);
  // Created "now": valid 5 hours later, expired 7 hours later.
  testing::set_current_ticks(created * kSecond + 5 * kHour);
  {
    log::test::log_capture capture;
    EXPECT_EQ(CreateCustodyPayloads().size(), 1u);
    EXPECT_TRUE(capture.contains(
        "debug", "Submit request '" + defaulted + "' does not contain retry_until value. Defaulting to 6 hours"));
  }
  testing::set_current_ticks(created * kSecond + 7 * kHour);
  EXPECT_TRUE(CreateCustodyPayloads().empty());
  // Listing deletes an expired request; no Submit or AfterSubmit is needed.
  EXPECT_FALSE(exists(defaulted));

  const std::int64_t deadline = 1'900'000'000;
  const std::string timed = valid_request("timed.submit", queued_, deadline);
  testing::set_current_ticks(deadline * kSecond);  // equal to now: not expired
  EXPECT_EQ(CreateCustodyPayloads().size(), 1u);
  testing::set_current_ticks(deadline * kSecond + 1);
  log::test::log_capture capture;
  EXPECT_TRUE(CreateCustodyPayloads().empty());
  EXPECT_FALSE(exists(timed));
  const std::time_t at = deadline;
  char local[64];
  // %X and the time zone depend on the machine, so the expected text is computed here rather than
  // written out.
  std::strftime(local, sizeof local, "%Y-%m-%d %X", std::localtime(&at));
  EXPECT_TRUE(capture.contains("notice", "Submit request '" + timed + "' expired at '" + local + "'"));
}

// A single listing meets all four requests, so one bad request must not stop the others from being
// handled. Broken content or a bad target costs the request its file, while a failure to open it
// may pass and leaves it for another run.
TEST_F(CustodyTest, BrokenRequestsAreDeletedUnreadableOnesKept) {
  // Every byte has its high bit set, so the first protobuf varint never ends and parsing fails.
  const std::string garbage = test::write_file(folder_ + "/garbage.submit", "\xFF\xFF\xFF\xFF");
  std::filesystem::permissions(garbage, std::filesystem::perms(0644));
  const std::string missing = valid_request("missing.submit", test::sandbox_path("files/none.bin"), now_seconds() + 60);
  // This path exists but is a directory, which is refused just as a missing file is.
  const std::string folder = valid_request("folder.submit", test::sandbox_path("files"), now_seconds() + 60);
  const std::string locked = valid_request("locked.submit", queued_, now_seconds() + 60);
  platform::testing::failure_scope faults;
  platform::testing::inject_failure("CreateFileW", 32, -1, "locked.submit");  // sharing violation
  log::test::log_capture capture;
  EXPECT_TRUE(CreateCustodyPayloads().empty());
  EXPECT_TRUE(capture.contains("error", "Failed to load submit metadata from '" + garbage + "'"));
  EXPECT_TRUE(capture.contains(
      "error", "Submit metadata points to non-existent file '" + test::sandbox_path("files/none.bin") + "'"));
  EXPECT_FALSE(exists(garbage));
  EXPECT_FALSE(exists(missing));
  EXPECT_FALSE(exists(folder));
  EXPECT_TRUE(exists(locked));
  EXPECT_TRUE(exists(queued_));
}

// Two outcomes are checked. A request whose owner, mode or type is wrong is left where it is. One
// that is itself acceptable but names something other than a regular file is deleted, and the
// thing it names stays.
TEST_F(CustodyTest, HostileRequestsAreRefused) {
  start();
  // An ordinary readable file, so the requests naming it can be refused only for what is wrong
  // with the request or its folder.
  const std::string secret = test::write_file(test::sandbox_path("secret/shadow"), "root's secret");
  int status = -1;
  test::run_command("mkfifo '" + test::sandbox_path("files/fifo") + "'", &status);
  ASSERT_EQ(status, 0);
  std::filesystem::create_symlink(secret, test::sandbox_path("files/link.bin"));
  const bool root = test::run_command("id -u") == "0\n";

  struct hostile_case {
    const char* name;
    // Called inside the loop, so each listing sees only its own case's request.
    std::function<std::string()> make;  // returns the request path
    bool request_kept;
  };
  const std::int64_t until = now_seconds() + 3600;
  std::vector<hostile_case> cases = {
      {"group-writable request",
       [&] {
         const std::string path = valid_request("g.submit", secret, until);
         std::filesystem::permissions(path, std::filesystem::perms(0664));
         return path;
       },
       true},
      {"request that others may write",
       [&] {
         const std::string path = valid_request("w.submit", secret, until);
         std::filesystem::permissions(path, std::filesystem::perms(0646));
         return path;
       },
       true},
      {"request that is a link",
       [&] {
         // The target's name does not end in ".submit", so only the link to it is a candidate.
         const std::string real = valid_request("real.req", secret, until);
         std::filesystem::create_symlink(real, folder_ + "/l.submit");
         return folder_ + "/l.submit";
       },
       true},
      {"queued FIFO", [&] { return valid_request("fifo.submit", test::sandbox_path("files/fifo"), until); }, false},
      {"queued device", [&] { return valid_request("zero.submit", "/dev/zero", until); }, false},
      {"queued link", [&] { return valid_request("link.submit", test::sandbox_path("files/link.bin"), until); }, false},
  };
  // Giving a file to another user takes root, so the case is left out otherwise.
  if (root)
    cases.push_back({"request of another user",
                     [&] {
                       const std::string path = valid_request("o.submit", secret, until);
                       test::run_command("chown 65534 '" + path + "'");
                       return path;
                     },
                     true});
  for (const hostile_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    EXPECT_TRUE(CreateCustodyPayloads().empty());
    EXPECT_EQ(exists(path), c.request_kept);
    // Clears a kept request before the next case. Removing a path that is already gone is no
    // error, and for a link only the link goes.
    std::filesystem::remove(path);
  }
  // A folder that others may write: its requests are not read, nor deleted.
  const std::string in_open_folder = valid_request("open.submit", secret, until);
  // Opened only after the request is written with its proper 0644 mode, so the folder's mode is
  // the sole reason for refusal.
  std::filesystem::permissions(folder_, std::filesystem::perms(0777));
  EXPECT_TRUE(CreateCustodyPayloads().empty());
  EXPECT_TRUE(exists(in_open_folder));
  // Nothing that a request named was deleted either.
  for (const std::string& named : {secret, test::sandbox_path("files/fifo"), test::sandbox_path("files/link.bin")})
    EXPECT_TRUE(exists(named)) << named;
  EXPECT_EQ(count_requests("/V1/"), 0u);
}

// A request is deleted through the first payload folder that is a text prefix of its path
// (compared exactly, without a separator after the folder); outside every folder it stays.
TEST_F(CustodyTest, RequestsAreDeletedInsidePayloadFoldersOnly) {
  const std::string longer = test::sandbox_path("queue2");
  std::filesystem::create_directories(longer);
  Globals::Instance().path = {root::to_wide(folder_)};
  const std::string request = test::write_file(longer + "/x.submit", "x");
  DeleteQueuedRequest(root::to_wide(request));  // through "queue", a text prefix of "queue2"
  EXPECT_FALSE(exists(request));

  const std::string outside = test::write_file(test::sandbox_path("elsewhere/y.submit"), "y");
  // Two folders are configured and the path starts with neither, so the whole list is searched
  // before the call fails.
  Globals::Instance().path = {root::to_wide(folder_), root::to_wide(longer)};
  const exceptions::error e = test::error_of([&] { DeleteQueuedRequest(root::to_wide(outside)); });
  EXPECT_EQ(e.code(), 87);
  EXPECT_STREQ(e.what(), "Attempted to delete payload outside payload directory.");
  EXPECT_TRUE(exists(outside));
  std::string upper = folder_;
  // The cast to unsigned char is required: toupper is undefined for negative values, which a
  // non-ASCII path byte may be.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Globals::Instance().path = {root::to_wide(upper)};
  const std::string inside = test::write_file(folder_ + "/z.submit", "z");
  EXPECT_EQ(test::error_of([&] { DeleteQueuedRequest(root::to_wide(inside)); }).code(), 87) << "the case counts";
  EXPECT_TRUE(exists(inside));
  Globals::Instance().path = {L""};
  DeleteQueuedRequest(root::to_wide(outside));  // an empty folder is a prefix of every path
  EXPECT_FALSE(exists(outside));

  // Having no folder configured is an error, unlike a configured folder with nothing to send,
  // which gives an empty list.
  Globals::Instance().path.clear();
  EXPECT_EQ(test::error_of([] { CreateCustodyPayloads(); }).code(), 0x70D);
}

}  // namespace
}  // namespace qel::bugreport
