// The payload base (files, history) and the contents: files on disk and texts in memory.
#include "app/payload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "app/globals.h"
#include "expect_error.h"
#include "log/testing/log_capture.h"
#include "name_swapper.h"
#include "platform/testing/fault_injection.h"
#include "random_bytes.h"
#include "root/text.h"
#include "sandbox.h"
#include "test_helpers.h"

namespace qel::bugreport {
namespace {

// Checks the payload base class and its two kinds of content, using real files in a sandbox and
// injected system errors. The stub payload answers the pure virtual methods with fixed values, so
// the file list, the recorded states and the history verdicts come from the base class alone.
// Recorded states go to the history in Globals, which outlives a payload, so the fixture resets
// the globals before and after its tests. A PayloadFile takes the file's facts when constructed
// and opens the file on the first request for a stream or mapping; many tests change the file
// between these two steps.
class TestPayload final : public Payload {
 public:
  explicit TestPayload(std::wstring name = L"C:\\dumps\\a.dmp", std::int32_t max_failures = 3)
      : name_(std::move(name)), max_failures_(max_failures) {}
  std::uint32_t TypeId() const override { return 1; }
  std::uint32_t SubType() const override { return 2; }
  void Timestamp(std::int64_t& time) const override { time = 0; }
  std::wstring Name() const override { return name_; }
  std::int32_t MaxFailures() const override { return max_failures_; }
  bool SubmitToServer(const std::string&, const std::string&) override { return false; }
  bool Submit() override { return false; }
  PayloadReadiness CheckReadiness(bool) override { return PayloadReadiness::ReadyToSend; }
  void AfterSubmit() override {}
  void PrepareContents() override { prepared = true; }
  void Delete(const FileInfo&) override {}

 private:
  std::wstring name_;
  std::int32_t max_failures_;
};

using qel::test::random_bytes;

using qel::test::read_all;

// Copies the mapped bytes into a string so that tests can compare them. Size zero returns early,
// so the data pointer of an empty file is never used.
std::string bytes_of(const RawDataAdaptor& raw) {
  return raw.Size() == 0 ? std::string() : std::string(reinterpret_cast<const char*>(raw.Data()), raw.Size());
}

class PayloadTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_globals(); }
  void TearDown() override { testing::reset_globals(); }
};

TEST_F(PayloadTest, AddFileTakesRegularFilesOnly) {
  const std::string file = test::write_file(test::sandbox_path("in/a.log"), "abc");
  std::filesystem::create_directories(test::sandbox_path("in/folder"));
  std::filesystem::create_symlink(file, test::sandbox_path("in/link.log"));
  // Starts at -1 so that the assertion below also fails if the command never reported a status.
  int status = -1;
  test::run_command("mkfifo '" + test::sandbox_path("in/pipe") + "'", &status);
  ASSERT_EQ(status, 0);
  TestPayload payload;
  // The link points to the regular file that is added further down, so skipping it shows that the
  // link itself is judged and not its target.
  for (const char* skipped : {"in/folder", "in/missing.log", "in/link.log", "in/pipe"}) {
    SCOPED_TRACE(skipped);
    payload.AddFile(2, root::to_wide(test::sandbox_path(skipped)), true, L"");
    EXPECT_TRUE(payload.files.empty());
  }
  payload.AddFile(2, root::to_wide(file), true, L"Brand");
  payload.AddFile(1, root::to_wide(file), false, L"");
  // The same path added twice gives two entries, in the order of the calls: AddFile does not merge
  // duplicates, and each entry keeps its own kind and delete flag.
  ASSERT_EQ(payload.files.size(), 2u);
  EXPECT_EQ(payload.files[0].content->kind, 2u);
  EXPECT_EQ(payload.files[0].content->name, root::to_wide(file));
  EXPECT_EQ(payload.files[0].content->size, 3);
  EXPECT_EQ(payload.files[0].name, L"Brand");
  EXPECT_TRUE(payload.files[0].deleteAfterSubmit);
  EXPECT_EQ(payload.files[1].content->kind, 1u);
  EXPECT_FALSE(payload.files[1].deleteAfterSubmit);
  // Compares the content pointers: the two entries do not share one content object although they
  // name the same file.
  EXPECT_NE(payload.files[0].content, payload.files[1].content);
}

// Only a file that went away is skipped silently; another failure to read its facts is logged.
TEST_F(PayloadTest, AddFileSkipsAFileWhoseFactsCannotBeRead) {
  const std::string file = test::write_file(test::sandbox_path("in/a.log"), "abc");
  TestPayload payload;
  platform::testing::failure_scope injected;
  // Errors 2 and 3 are the Win32 codes for a missing file and a missing path, so they stay silent;
  // 5, access denied, means the file may well be there, so the skip has to show in the log.
  for (const auto& [error, logged] : {std::pair{2u, false}, std::pair{3u, false}, std::pair{5u, true}}) {
    SCOPED_TRACE(error);
    // A new capture for each round keeps a warning of one round from being counted in another.
    log::test::log_capture capture;
    platform::testing::inject_failure("GetFileAttributesExW", error, 1, "in/a.log");
    payload.AddFile(2, root::to_wide(file), true, L"");
    EXPECT_TRUE(payload.files.empty());
    EXPECT_EQ(capture.contains("warning", "Skipping file '" + file + "'"), logged);
  }
  // With no failure injected for this call the same path is accepted, so the failed attempts left
  // nothing behind that blocks the file.
  payload.AddFile(2, root::to_wide(file), true, L"");
  EXPECT_EQ(payload.files.size(), 1u);
}

TEST_F(PayloadTest, ArchiveNameKeepsTheLastFolder) {
  // Both separators split the path, and the result is joined with a backslash. A drive counts as
  // the last folder, so C:\e.dmp stays whole; the root of /e.dmp has no name, so only e.dmp
  // remains. A bare file name or an empty path comes back as it is.
  const struct {
    std::wstring path;
    std::wstring name;
  } cases[] = {
      {L"a/b/c.txt", L"b\\c.txt"},
      {L"C:\\d\\e.dmp", L"d\\e.dmp"},
      {L"C:\\ProgramData\\X\\log\\setup.log", L"log\\setup.log"},
      {L"/var/log/qel/setup.log", L"qel\\setup.log"},
      {L"mixed\\dir/f.log", L"dir\\f.log"},
      {L"dir/f.log", L"dir\\f.log"},
      {L"C:\\e.dmp", L"C:\\e.dmp"},
      {L"/e.dmp", L"e.dmp"},
      {L"setup.log", L"setup.log"},
      {L"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(root::to_narrow(c.path));
    EXPECT_EQ(GetArchiveName(c.path), c.name);
  }
}

TEST_F(PayloadTest, RecordSubmitStateKeepsTheLastStateAndTheHistory) {
  TestPayload payload(L"/var/crash/a.dmp");
  EXPECT_FALSE(payload.lastState.has_value()) << "nothing recorded yet";
  payload.RecordSubmitState(SubmitState::Postponed);
  payload.RecordSubmitState(SubmitState::SubmitError);
  EXPECT_EQ(payload.lastState, SubmitState::SubmitError);
  PayloadSubmitStateManager& history = Globals::Instance().history;
  // The history is looked up by the stub's TypeId of 1 and its name, the pair under which
  // RecordSubmitState filed the two states.
  const auto records = history.GetHistory(1, L"/var/crash/a.dmp");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].state, SubmitState::Postponed);
  EXPECT_EQ(records[1].state, SubmitState::SubmitError);
  // Not strictly less, since both records can fall on the same clock tick.
  EXPECT_LE(records[0].time, records[1].time);
  EXPECT_EQ(history.GetDailyCount(), 1u);
  EXPECT_TRUE(history.IsModified());
}

// Only the failures since the last final outcome count, and postponements never do.
TEST_F(PayloadTest, HistoryStateJudgesAgainstMaxFailures) {
  using S = SubmitState;
  // The limit is inclusive: with a maximum of 3, error, error, postponed, error makes three
  // failures and gives TooManyFailures. Three errors, NotWanted and two more errors leave only the
  // last two to count, so a retry is allowed. Done needs Sent, NotWanted or Empty with no failure
  // after it.
  const struct {
    const char* what;
    std::vector<S> states;  // oldest first
    std::int32_t max_failures;
    HistoryState expected;
  } cases[] = {
      {"empty", {}, 3, HistoryState::MayRetry},
      {"sent", {S::Sent}, 3, HistoryState::Done},
      {"not wanted", {S::SubmitError, S::NotWanted}, 3, HistoryState::Done},
      {"empty payload", {S::Empty}, 3, HistoryState::Done},
      {"error then sent", {S::SubmitError, S::Sent}, 3, HistoryState::Done},
      {"sent then two errors", {S::Sent, S::SubmitError, S::SubmitError}, 3, HistoryState::MayRetry},
      {"postponed does not count",
       {S::SubmitError, S::SubmitError, S::Postponed, S::SubmitError},
       3,
       HistoryState::TooManyFailures},
      {"postponed only", {S::Postponed, S::Postponed, S::Postponed, S::Postponed}, 3, HistoryState::MayRetry},
      {"every failure kind", {S::LocalError, S::UnknownAnswer, S::SubmitError}, 3, HistoryState::TooManyFailures},
      {"unknown states count nothing", {static_cast<S>(9), S::SubmitError, S::SubmitError}, 3, HistoryState::MayRetry},
      {"old failures before a final outcome",
       {S::SubmitError, S::SubmitError, S::SubmitError, S::NotWanted, S::SubmitError, S::SubmitError},
       3,
       HistoryState::MayRetry},
      {"a trace allows ten", std::vector<S>(9, S::SubmitError), 10, HistoryState::MayRetry},
      {"a trace given up", std::vector<S>(10, S::SubmitError), 10, HistoryState::TooManyFailures},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one type and name, so without this reset the states of earlier cases would
    // pile up in the history and be judged again.
    testing::reset_globals();
    TestPayload payload(L"a.dmp", c.max_failures);
    std::vector<StatusRecord> given;
    for (const S state : c.states) {
      payload.RecordSubmitState(state);
      // The index serves as the time, 0, 1, 2 and so on, which keeps the given records oldest
      // first like those in Globals.
      given.push_back({static_cast<std::int64_t>(given.size()), state});
    }
    EXPECT_EQ(payload.GetHistoryState(), c.expected) << "from the history in Globals";
    EXPECT_EQ(payload.GetHistoryState(given), c.expected) << "from the given history";
    EXPECT_EQ(JudgeHistory(given, c.max_failures), c.expected);
  }
  EXPECT_EQ(TestPayload().GetHistoryState(std::vector<StatusRecord>{}), HistoryState::MayRetry);
}

// A file written after its newest final record is judged by the records made after the write.
TEST_F(PayloadTest, AFileWrittenAfterItsFinalRecordIsJudgedByTheLaterRecords) {
  using S = SubmitState;
  const std::vector<StatusRecord> history = {{10, S::SubmitError}, {20, S::Sent}, {30, S::SubmitError}};
  // Traced with the Sent record at 20: a write at 20 is not later than it, so all three records
  // stay; a write at 25 is later, so only the record at 30 stays; a write at 31 leaves none.
  // Without a final record even a write at 99 drops nothing, and 0 stands for no known write time.
  const struct {
    const char* what;
    std::vector<StatusRecord> history;
    std::int64_t last_write;
    std::vector<StatusRecord> expected;
  } cases[] = {
      {"not written since", history, 20, history},
      {"written after the final record", history, 25, {{30, S::SubmitError}}},
      {"written after every record", history, 31, {}},
      {"no final record", {{10, S::SubmitError}, {20, S::Postponed}}, 99, {{10, S::SubmitError}, {20, S::Postponed}}},
      {"no write time", history, 0, history},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RecordsSinceRewrite(c.history, c.last_write), c.expected);
  }
  testing::reset_globals();
  TestPayload payload(L"a.dmp", 3);
  payload.RecordSubmitState(S::Sent);
  // One tick past the present makes the write strictly later than the Sent record even if both
  // were taken on the same tick; an equal time would leave the payload Done.
  payload.rewrittenAt = CurrentTicks() + 1;
  EXPECT_EQ(payload.GetHistoryState(), HistoryState::MayRetry);
  payload.rewrittenAt = 0;
  EXPECT_EQ(payload.GetHistoryState(), HistoryState::Done);
}

TEST_F(PayloadTest, FileContentReadsTheFileOnce) {
  const std::string data = random_bytes(200000, 1);
  const std::string path = test::write_file(test::sandbox_path("in/big.dmp"), data);
  // The fraction of a second is set on purpose, so that the time check below can tell whether it
  // was dropped.
  test::run_command("touch -d @1614834367.891234 '" + path + "'");
  PayloadFile content(1, root::to_wide(path));
  EXPECT_EQ(content.kind, 1u);
  EXPECT_EQ(content.size, 200000);
  // 1614834367 seconds times 10,000,000 ticks of 100 ns; the .891234 is cut off.
  EXPECT_EQ(content.time, 16148343670000000) << "whole seconds";
  const auto stream = content.GetStream();
  EXPECT_TRUE(read_all(stream->Stream()) == data);
  // With the name gone a second open would fail, so the next GetStream can succeed only by handing
  // out the holder that is still alive.
  std::filesystem::remove(path);
  EXPECT_EQ(content.GetStream(), stream) << "the same holder, no second open";
  // The shared holder also shares its position, which is already at the end, so a second reader
  // gets nothing.
  EXPECT_TRUE(read_all(stream->Stream()).empty());
}

// What the upload read is what the file holds when nothing changed between the open and the
// last byte, as the descriptor it read shows it, nor since: each part of that comparison alone
// tells a change (the size, the last write to the 100 ns, the file the name names, a writer
// holding it when the upload is done; a reading that did not reach the end vouches for nothing).
// A change before the open is no change; the listing's last write is kept to the 100 ns.
TEST_F(PayloadTest, FileContentTellsWhetherItChangedWhileItWasRead) {
  const std::string path = test::sandbox_path("in/c.dmp");
  const std::string other = test::sandbox_path("in/other.dmp");
  const std::string stamp = "touch -d @1614834367.891234 ";
  // Appending moves the last write, so it is set back afterwards; only the size is left to tell
  // the change.
  const std::string grown = "printf more >> '" + path + "' && " + stamp + "'" + path + "'";
  // One microsecond later, which is 10 ticks: a comparison in whole seconds would miss it.
  const std::string later = "touch -d @1614834367.891235 '" + path + "'";
  // The copy gets the same size and the same last write before it is renamed over the path, so
  // only the identity of the file differs.
  const std::string swapped =
      "cp '" + path + "' '" + other + "' && " + stamp + "'" + other + "' && mv '" + other + "' '" + path + "'";
  const struct {
    const char* what;
    std::string command;
    bool after_the_end;  // run once the last byte was read, else after the first one
    bool changed;
  } cases[] = {
      {"nothing", "true", false, false},
      {"grown while read, its last write kept", grown, false, true},
      {"the same size, later in the second, while read", later, false, true},
      {"grown after the last byte, its last write kept", grown, true, true},
      {"later in the second after the last byte", later, true, true},
      {"another file of the same size and time renamed over it", swapped, true, true},
      {"removed", "rm '" + path + "'", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Writes the file anew in each round, because the command of the round before may have grown,
    // redated or replaced it.
    test::write_file(path, "listed");
    test::run_command("printf 'grown before the open' >> '" + path + "' && " + stamp + "'" + path + "'");
    PayloadFile content(1, root::to_wide(path));
    // The same stamp as in content.time but with its fraction: .891234 s adds 8,912,340 ticks to
    // 16148343670000000.
    EXPECT_EQ(content.ListedWriteTime(), 16148343678912340);
    EXPECT_TRUE(content.ChangedWhileRead()) << "not read yet";
    {
      const auto stream = content.GetStream();
      char first = 0;
      // Taking one byte makes sure the file is open and the reading has begun before the command
      // runs.
      ASSERT_TRUE(stream->Stream().get(first));
      int status = -1;
      if (!c.after_the_end) test::run_command(c.command, &status);
      read_all(stream->Stream());
      if (c.after_the_end) test::run_command(c.command, &status);
      ASSERT_EQ(status, 0);
    }
    // The stream holder is gone by now, so what the reading found has to outlive it.
    EXPECT_EQ(content.ChangedWhileRead(), c.changed);
  }
  // A writer that holds the file when the reading is asked about (and writes nothing).
  test::write_file(path, "listed");
  PayloadFile held(1, root::to_wide(path));
  read_all(held.GetStream()->Stream());
  EXPECT_FALSE(held.ChangedWhileRead());
  // Opening for writing changes neither size nor time, so the open descriptor alone turns the
  // answer.
  const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_TRUE(held.ChangedWhileRead());
  ::close(writer);
  // The answer is worked out anew on each call: it goes back to unchanged once the writer has
  // closed the file.
  EXPECT_FALSE(held.ChangedWhileRead());
  // A reading that stopped before the end.
  PayloadFile cut(1, root::to_wide(path));
  {
    const auto stream = cut.GetStream();
    char first = 0;
    ASSERT_TRUE(stream->Stream().get(first));
  }
  EXPECT_TRUE(cut.ChangedWhileRead());
  EXPECT_FALSE(cut.LastReading().ended);
}

// The last write of a payload's key file, as its rules take it: up to ten minutes ahead of the
// clock as it is; later than that as now, written to the file so that it stays before the records
// made from now on; a time that cannot be written counts as older than every record.
TEST_F(PayloadTest, AFileDatedAheadCountsAsWrittenNow) {
  const std::string path = test::write_file(test::sandbox_path("in/ahead.submit"), "request");
  // Pins the clock 1000 seconds past the real time, so that the limits below can be tested to the
  // exact tick.
  const std::int64_t now = (test::now_seconds() + 1000) * test::filetime::kSecond;
  testing::set_current_ticks(now);
  // 6,000,000,000 ticks of 100 ns are 600 seconds.
  const std::int64_t ten_minutes = 6'000'000'000;
  const auto date = [&](std::int64_t ticks) {
    // The first entry is the access time, the second the last write. The remainder below a second
    // is turned from ticks into nanoseconds, so one extra tick becomes 100 ns and survives in the
    // file's time.
    const struct timespec times[2] = {{ticks / 10'000'000, 0}, {ticks / 10'000'000, (ticks % 10'000'000) * 100}};
    // A fatal assertion inside a lambda leaves only the lambda; the test goes on after it.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // Starts as true so that the first call has to clear it.
  bool mended = true;
  date(now + ten_minutes);
  EXPECT_EQ(ListedWriteTicks(root::to_wide(path), &mended), now + ten_minutes);
  EXPECT_FALSE(mended);
  // One tick beyond the limit is enough to bring the time back to now.
  date(now + ten_minutes + 1);
  {
    log::test::log_capture capture;
    EXPECT_EQ(ListedWriteTicks(root::to_wide(path), &mended), now);
    EXPECT_TRUE(mended);
    EXPECT_TRUE(capture.contains("notice", "'" + path + "' was last written later than now; it counts as written now"));
  }
  EXPECT_EQ(LastWriteTicks(root::to_wide(path)), now) << "the time was written to the file";
  // 36,000,000,000 ticks are an hour, so this is a full day ahead and has to be written back,
  // which the injected failure then prevents.
  date(now + 24 * 36'000'000'000LL);
  platform::testing::failure_scope faults;
  platform::testing::inject_failure("SetFileTime", 5, 1, "ahead.submit");
  log::test::log_capture capture;
  EXPECT_EQ(ListedWriteTicks(root::to_wide(path), &mended), 0);
  EXPECT_FALSE(mended);
  EXPECT_TRUE(capture.contains("warning", "its time cannot be set (error 5)"));
  // Lifts the pinned clock by hand, as no scope object does it here.
  testing::set_current_ticks(std::nullopt);
}

// The content keeps no stream that nobody holds: the file closes with its last holder, and the
// next call opens it anew.
TEST_F(PayloadTest, FileContentClosesTheFileWithItsLastHolder) {
  const std::string path = test::write_file(test::sandbox_path("in/a.log"), "first");
  PayloadFile content(1, root::to_wide(path));
  // A weak pointer watches the holder without keeping it alive, which a shared one would do.
  std::weak_ptr<ReadStreamAdaptor> released;
  {
    const auto stream = content.GetStream();
    released = stream;
    EXPECT_EQ(read_all(stream->Stream()), "first");
  }
  EXPECT_TRUE(released.expired()) << "the file is closed";
  // The new text can only be read through a new open, since the first holder had already reached
  // its end.
  test::write_file(path, "second");
  EXPECT_EQ(read_all(content.GetStream()->Stream()), "second");
}

TEST_F(PayloadTest, FileContentRawDataMapsTheFile) {
  const std::string data = random_bytes(70000, 2);
  const std::string path = test::write_file(test::sandbox_path("in/a.dmp"), data);
  PayloadFile content(1, root::to_wide(path));
  const auto raw = content.GetRawData();
  EXPECT_TRUE(bytes_of(*raw) == data);
  EXPECT_EQ(content.GetRawData(), raw);
  // The system refuses to map zero bytes, so an empty file needs its own path and must give size 0
  // instead of an error.
  PayloadFile empty(1, root::to_wide(test::write_file(test::sandbox_path("in/empty.dmp"), "")));
  EXPECT_EQ(empty.GetRawData()->Size(), 0u);
}

TEST_F(PayloadTest, FileContentErrors) {
  const std::string path = test::write_file(test::sandbox_path("in/a.dmp"), "abc");
  PayloadFile content(1, root::to_wide(path));
  // Removed after construction, so the errors come from the later opens and not from the
  // constructor, which the last check covers.
  std::filesystem::remove(path);
  const exceptions::error open = test::error_of([&] { content.GetStream(); });
  EXPECT_EQ(open.code(), 2);
  EXPECT_STREQ(open.what(), "CreateFile failed");
  const exceptions::error map = test::error_of([&] { content.GetRawData(); });
  EXPECT_EQ(map.code(), 2);
  EXPECT_EQ(std::string(map.what()), "Unable to open file '" + path + "'!");
  EXPECT_EQ(test::error_of([&] { PayloadFile missing(1, root::to_wide(path)); }).code(), 2);
}

TEST_F(PayloadTest, FileContentReadErrorSetsBadbit) {
  const std::string path = test::write_file(test::sandbox_path("in/a.dmp"), "abc");
  PayloadFile content(1, root::to_wide(path));
  platform::testing::failure_scope injected;
  // Set before the stream is asked for, so the first read of the file already meets the error.
  platform::testing::inject_failure("ReadFile", 5, 1, "in/a.dmp");
  const auto holder = content.GetStream();
  std::istream& stream = holder->Stream();
  char buffer[8];
  stream.read(buffer, sizeof buffer);
  EXPECT_TRUE(stream.bad());
  // An end of file here would let a reading cut short by an error pass for a complete one.
  EXPECT_FALSE(stream.eof());
}

TEST_F(PayloadTest, StringContentMeasuresAndKeepsItsStream) {
  const std::string text = "drivers\r\n" + random_bytes(5000, 3);
  const std::int64_t before = CurrentTicks();
  PayloadString content(2, L"drivers.txt", std::make_unique<std::istringstream>(text));
  // The file has no part in this content's time: it is the moment of construction, so it lies
  // between the two clock readings.
  EXPECT_GE(content.time, before);
  EXPECT_LE(content.time, CurrentTicks());
  EXPECT_EQ(content.kind, 2u);
  EXPECT_EQ(content.name, L"drivers.txt");
  EXPECT_EQ(content.size, static_cast<std::int64_t>(text.size()));
  const auto stream = content.GetStream();
  EXPECT_EQ(content.GetStream(), stream);
  // Nine bytes are exactly "drivers" with its line break. The raw data still has to give all 5009
  // bytes, and the reader has to go on at byte 9, so taking the raw data must put the shared
  // stream back where it was.
  char head[9];
  stream->Stream().read(head, sizeof head);
  const auto raw = content.GetRawData();
  EXPECT_TRUE(bytes_of(*raw) == text) << "from the start";
  EXPECT_EQ(content.GetRawData(), raw);
  EXPECT_TRUE(read_all(stream->Stream()) == text.substr(sizeof head)) << "the reader's position is kept";
}

TEST_F(PayloadTest, StringContentWithoutPositionHasUnknownSize) {
  // A stream buffer without seeking, as a pipe would be.
  class unseekable : public std::streambuf {
   public:
    explicit unseekable(std::string text) : text_(std::move(text)) {
      // The whole text is the get area, and the default seek and underflow do the rest: asking for
      // a position gives -1, and the end of the text is the end of the stream.
      setg(text_.data(), text_.data(), text_.data() + text_.size());
    }

   private:
    std::string text_;
  };
  struct unseekable_stream : std::istream {
    // The base is constructed before the buffer member, so it starts with no buffer; setting the
    // buffer afterwards also clears the bad state that a null buffer leaves.
    explicit unseekable_stream(const std::string& text) : std::istream(nullptr), buffer(text) { rdbuf(&buffer); }
    unseekable buffer;
  };
  PayloadString content(2, L"list.txt", std::make_unique<unseekable_stream>("no position"));
  // -1 marks a size that could not be measured; the bytes can still be read in full, as the next
  // check shows.
  EXPECT_EQ(content.size, -1);
  EXPECT_EQ(bytes_of(*content.GetRawData()), "no position");
}

TEST_F(PayloadTest, StringContentWithoutStreamIsFatal) {
  try {
    PayloadString content(2, L"x.txt", nullptr);
    // Reached only when nothing was thrown.
    ADD_FAILURE();
  } catch (const exceptions::fatal& e) {
    EXPECT_EQ(e.code(), 0xA0);
    EXPECT_STREQ(e.what(), "No contents provided");
  }
}

TEST_F(PayloadTest, EmptyStreamHolderIsFatal) {
  // Constructed outside the try block: an empty holder may exist, and only asking it for a stream
  // is fatal.
  ReadStreamAdaptor empty(nullptr, nullptr);
  try {
    empty.Stream();
    ADD_FAILURE();
  } catch (const exceptions::fatal& e) {
    EXPECT_EQ(e.code(), 4317);
    EXPECT_STREQ(e.what(), "All streams are empty");
  }
  // With both streams set the first one, the one in memory, wins; the second is used only when the
  // first is null.
  ReadStreamAdaptor both(std::make_unique<std::istringstream>("memory"), std::make_unique<std::istringstream>("file"));
  EXPECT_EQ(read_all(both.Stream()), "memory");
  ReadStreamAdaptor file_only(nullptr, std::make_unique<std::istringstream>("file"));
  EXPECT_EQ(read_all(file_only.Stream()), "file");
}

// A payload file swapped with a link to a file only root may read, between its check and its
// reading: neither the stream nor the mapping ever gives the linked file's bytes.
TEST(PayloadConcurrency, ALinkSwappedInIsNeverRead) {
  const std::string secret = test::write_file(test::sandbox_path("secret"), "SECRET");
  const std::string path = test::write_file(test::sandbox_path("in/a.dmp"), "dump");
  const std::string link = test::sandbox_path("in/planted");
  std::filesystem::create_symlink(secret, link);
  int read_through_link = 0;
  {
    test::name_swapper swap(path, link);
    // Each round tries the stream and the mapping once, so the two names get 2000 chances to
    // change places at a bad moment.
    for (int i = 0; i < 1000; ++i) {
      // An exception is a fair outcome here, as the path may name the link at the check or at the
      // open; only the linked bytes coming through would count.
      try {
        PayloadFile content(1, root::to_wide(path));
        if (read_all(content.GetStream()->Stream()) == "SECRET") ++read_through_link;
      } catch (const exceptions::error&) {
      }
      try {
        // A new content object for the mapping, so that its own check and open meet the swapping
        // again.
        PayloadFile content(1, root::to_wide(path));
        if (bytes_of(*content.GetRawData()) == "SECRET") ++read_through_link;
      } catch (const exceptions::error&) {
      }
    }
  }
  EXPECT_EQ(read_through_link, 0);
}

TEST_F(PayloadTest, FileContentOfALinkOrFifoIsRefused) {
  const std::string target = test::write_file(test::sandbox_path("in/target"), "abc");
  const std::string path = test::write_file(test::sandbox_path("in/a.dmp"), "abc");
  PayloadFile content(1, root::to_wide(path));
  // The content was made while the path was a regular file, so the refusal has to come from the
  // open itself. The target holds the same bytes, and the code is 5, access denied, not 2 for a
  // missing file.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
  EXPECT_EQ(test::error_of([&] { content.GetStream(); }).code(), 5);
  EXPECT_EQ(test::error_of([&] { content.GetRawData(); }).code(), 5);
  PayloadFile fifo_content(1, root::to_wide(target));
  // The target is replaced only now because the link checks above needed it to exist.
  std::filesystem::remove(target);
  int status = -1;
  test::run_command("mkfifo '" + target + "'", &status);
  ASSERT_EQ(status, 0);
  // A plain open of a FIFO for reading waits until a writer comes; with none here, the error also
  // shows that the call returns instead of hanging.
  EXPECT_EQ(test::error_of([&] { fifo_content.GetStream(); }).code(), 5);
}

}  // namespace
}  // namespace qel::bugreport
