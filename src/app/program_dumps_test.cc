// Process tests of dumps and the history: the real `bugreport` against dumps and queued files
// that writers still hold (a writer of another program, the crash guard's own writer), dumps and
// queued files that change while they are offered, files and records dated ahead of the clock,
// and a history that cannot be saved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/program_run.h"
#include "app/testing/program_fixture.h"

namespace qel::bugreport {
namespace {

using namespace program_test;

constexpr std::int64_t kTicksPerHour = 36'000'000'000LL;

class ProgramDumps : public ProgramRun {
 protected:
  Outcome Send(const std::string& types = "dumps") {
    return Start(Common() + "--silent --send '" + types + "' --guid test-1 --fraction 1");
  }
  // A run sending `types` while the service holds its answer to the upload; meanwhile `file` is
  // opened for appending. `writer` is the open descriptor (-1: the open failed).
  struct HeldUpload {
    Outcome run;
    bool held = false;  // the upload came
    int writer = -1;
  };
  HeldUpload SendWithAWriterTakingDuringTheUpload(const std::string& file, const std::string& types) {
    const std::string release = test::sandbox_path("release");
    StartService(R"({"upload": [{"action": "hold", "until": ")" + release + R"("}]})");
    HeldUpload upload;
    std::thread program([&] { upload.run = Send(types); });
    upload.held = WaitForRequest("/V1/PD/");
    upload.writer = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    test::write_file(release, "");
    program.join();
    return upload;
  }
  // The bytes of a planted dump, "MDMP" and a pattern, `size` in all.
  static std::string DumpBytes(std::size_t size, char salt = 0) {
    std::string bytes = "MDMP";
    for (std::size_t i = 4; i < size; ++i) bytes.push_back(static_cast<char>((i * 131 + 7 + salt) % 251));
    return bytes;
  }
};

// A writer of another program: a process of its own that writes with plain system calls. It
// writes `first`, tells so, waits for the test to let it go on, writes `second`, and tells the
// link count its descriptor sees before it closes (0: the file was unlinked under it).
class OutsideWriter {
 public:
  OutsideWriter(const std::string& path, const std::string& first, const std::string& second) {
    int told[2], go[2];
    if (::pipe(told) != 0 || ::pipe(go) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(told[0]);
      ::close(go[1]);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const char done = fd >= 0 && write_all(fd, first) ? 1 : 0;
      if (::write(told[1], &done, 1) != 1) ::_exit(1);
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) ::_exit(1);
      struct stat st {};
      const char links = write_all(fd, second) && ::fstat(fd, &st) == 0 ? static_cast<char>(st.st_nlink) : -1;
      ::close(fd);
      if (::write(told[1], &links, 1) != 1) ::_exit(1);
      ::_exit(0);
    }
    ::close(told[1]);
    ::close(go[0]);
    told_ = told[0];
    go_ = go[1];
    char done = 0;
    first_written_ = pid_ > 0 && ::read(told_, &done, 1) == 1 && done == 1;
  }
  OutsideWriter(const OutsideWriter&) = delete;
  OutsideWriter& operator=(const OutsideWriter&) = delete;
  ~OutsideWriter() {
    if (pid_ <= 0) return;
    ::close(go_);
    ::close(told_);
    ::waitpid(pid_, nullptr, 0);
  }
  bool FirstWritten() const { return first_written_; }
  // Lets the writer finish; the link count of its file when it closed it (-1: it failed).
  int Finish() {
    const char byte = 1;
    char links = -1;
    if (::write(go_, &byte, 1) != 1 || ::read(told_, &links, 1) != 1) return -1;
    return links;
  }

 private:
  static bool write_all(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (put <= 0) return false;
      done += static_cast<std::size_t>(put);
    }
    return true;
  }

  pid_t pid_ = -1;
  int told_ = -1;
  int go_ = -1;
  bool first_written_ = false;
};

// A writer pauses for 8 seconds between the halves of a dump (its last write is dated back so,
// which makes the pause certain for the young-dump rule), and runs meanwhile find it: none offers
// it, records it or deletes it. Once the writer has closed it, it goes out once and whole.
TEST_F(ProgramDumps, ADumpWhoseWriterPausesIsSentOnceWholeAfterItsWriterClosedIt) {
  for (const std::size_t half : {std::size_t{6'000'000}, std::size_t{3'000'000}}) {
    SCOPED_TRACE(half);
    std::filesystem::remove_all(logs_);
    std::filesystem::create_directories(logs_);
    StartService("{}");
    const std::string dump = dumps_ + "/unp-slow.mdmp";
    const std::string whole = DumpBytes(2 * half);
    OutsideWriter writer(dump, whole.substr(0, half), whole.substr(half));
    ASSERT_TRUE(writer.FirstWritten());
    SetWriteSecond(dump, NowSecond() - 8);
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      Outcome paused = Send();
      EXPECT_EQ(paused.code, exit_code::kNothingSent) << paused.log;
      EXPECT_TRUE(Has(paused.log, "* Dump '" + dump + "' is held open for writing, leaving it for a later run"))
          << paused.log;
      EXPECT_EQ(Requests("/V1/MD"), 0u);
      EXPECT_EQ(Status(), "");
      ASSERT_TRUE(std::filesystem::exists(dump));
    }
    EXPECT_EQ(writer.Finish(), 1) << "the dump was unlinked under its writer";
    const std::string copy = test::write_file(test::sandbox_path("whole.mdmp"), whole);
    WrittenAWhileAgo(dump);
    Outcome done = Send();
    EXPECT_EQ(done.code, exit_code::kSent) << done.log;
    Outcome after = Send();
    EXPECT_EQ(after.code, exit_code::kNothingSent) << after.log;
    EXPECT_EQ(Requests("/V1/MD"), 1u);
    const std::vector<std::string> bodies = BodyFiles();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_TRUE(GunzipsTo(bodies[0], copy)) << "the body is not the whole dump";
    EXPECT_TRUE(HoldsOneRecord(Status(), "1", "unp-slow.mdmp", "0"));
  }
}

// An ordinary account cannot see the writers of a dump that a process of another account (root
// here) writes into the account's own folder: the kernel lends the file's lease to its owner
// only, and other accounts' descriptors are out of sight. The young-dump rule alone decides
// whether the paused dump goes out; but a run never deletes what it cannot tell is done with,
// even past the size that deletes a sent dump at once, so the writer's second half is not lost:
// the dump goes out whole once its writer has closed it, and still stays.
TEST_F(ProgramDumps, ADumpThatAnotherAccountWritesIsNotDeletedByAnOrdinaryAccountsRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  std::filesystem::permissions(test::sandbox_root(), std::filesystem::perms(0755));
  ASSERT_EQ(::chown(logs_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(dumps_.c_str(), 65534, 65534), 0);
  const auto send_as_nobody = [&] {
    return Start(Common() + "--silent --send dumps --guid test-1 --fraction 1", AsNobody(QEL_BUGREPORT_BINARY));
  };
  const std::string not_deleted = "Not deleting payload " + dumps_ + "/unp-other.mdmp";
  const std::string dump = dumps_ + "/unp-other.mdmp";
  const std::string whole = DumpBytes(12'000'000);
  OutsideWriter writer(dump, whole.substr(0, 6'000'000), whole.substr(6'000'000));
  ASSERT_TRUE(writer.FirstWritten());
  WrittenAWhileAgo(dump);
  Outcome paused = send_as_nobody();
  EXPECT_EQ(paused.code, exit_code::kSent) << paused.output << paused.log;
  EXPECT_TRUE(Has(paused.log, not_deleted)) << paused.log;
  ASSERT_TRUE(std::filesystem::exists(dump));
  EXPECT_EQ(writer.Finish(), 1) << "the dump was unlinked under its writer";
  const std::string copy = test::write_file(test::sandbox_path("other-whole.mdmp"), whole);
  // As if the writer had gone on a minute after the run: its record first, then the last write.
  MoveStatusBack(logs_ + "/BugReport.status", 60 * 10'000'000LL);
  WrittenAWhileAgo(dump);
  Outcome done = send_as_nobody();
  EXPECT_EQ(done.code, exit_code::kSent) << done.output << done.log;
  EXPECT_TRUE(Has(done.log, not_deleted)) << done.log;
  EXPECT_TRUE(std::filesystem::exists(dump));
  Outcome after = send_as_nobody();
  EXPECT_EQ(after.code, exit_code::kNothingSent) << after.log;
  EXPECT_EQ(Requests("/V1/MD"), 2u);
  const std::vector<std::string> bodies = BodyFiles();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(GunzipsTo(bodies[1], copy)) << "the last body is not the whole dump";
}

// The crash guard's own writer in a process of its own: while it holds its new dump open (all
// access, sharing reading only), runs leave the dump alone; once written and closed, the next
// run past the young-dump time sends it once, whole.
TEST_F(ProgramDumps, TheCrashGuardsOwnDumpIsSentOnceWholeOnceItsWriterClosedIt) {
  int input[2], output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  const pid_t probe = ::fork();
  ASSERT_GE(probe, 0);
  if (probe == 0) {
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    ::execl(QEL_DUMP_WRITER_PROBE, QEL_DUMP_WRITER_PROBE, dumps_.c_str(), "unp-guard.mdmp",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  FILE* said = ::fdopen(output[0], "r");
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, said), nullptr);
  ASSERT_EQ(std::string(line), "held\n");
  const std::string dump = dumps_ + "/unp-guard.mdmp";
  ASSERT_TRUE(std::filesystem::exists(dump));
  SetWriteSecond(dump, NowSecond() - 8);
  for (int run = 0; run < 2; ++run) {
    Outcome held = Send();
    EXPECT_EQ(held.code, exit_code::kNothingSent) << held.log;
    EXPECT_TRUE(Has(held.log, "* Dump '" + dump + "' is held open for writing")) << held.log;
  }
  EXPECT_EQ(Requests("/V1/MD"), 0u);
  ASSERT_EQ(::write(input[1], "g", 1), 1);
  ASSERT_NE(std::fgets(line, sizeof line, said), nullptr);
  EXPECT_EQ(std::string(line), "written: 0\n");
  std::fclose(said);
  ::close(input[1]);
  int status = -1;
  ASSERT_EQ(::waitpid(probe, &status, 0), probe);
  ASSERT_GT(std::filesystem::file_size(dump), 0u);
  const std::string copy = test::write_file(test::sandbox_path("guard-copy.mdmp"), test::read_file(dump));
  WrittenAWhileAgo(dump);
  Outcome sent = Send();
  EXPECT_EQ(sent.code, exit_code::kSent) << sent.log;
  EXPECT_EQ(Send().code, exit_code::kNothingSent);
  EXPECT_EQ(Requests("/V1/MD"), 1u);
  const std::vector<std::string> bodies = BodyFiles();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(GunzipsTo(bodies[0], copy)) << "the body is not the whole dump";
  EXPECT_TRUE(HoldsOneRecord(Status(), "1", "unp-guard.mdmp", "0"));
}

// A dump its writer appends to while the service holds the answer to its offer: the upload reads
// the whole, unchanged since the upload opened it, so that upload is final. A later run past the
// retry interval (its clock a day ahead) does not send it again.
TEST_F(ProgramDumps, ADumpAppendedWhileItsOfferIsHeldIsSentWholeOnce) {
  const std::string release = test::sandbox_path("release");
  StartService(R"({"metadata": [{"action": "hold", "until": ")" + release + R"("}]})");
  const std::string dump = PlantDump("qel_grown.dmp");
  Outcome run;
  std::thread program([&] { run = Send(); });
  const bool held = WaitForRequest("/V1/MD");
  std::ofstream(dump, std::ios::binary | std::ios::app) << std::string(40'000, 'g');
  const std::string copy = test::write_file(test::sandbox_path("grown-copy.dmp"), test::read_file(dump));
  WrittenAWhileAgo(dump);
  test::write_file(release, "");
  program.join();
  ASSERT_TRUE(held) << run.log;
  EXPECT_EQ(run.code, exit_code::kSent) << run.log;
  EXPECT_FALSE(Has(run.log, "* Payload changed while it was sent"));
  EXPECT_TRUE(HoldsOneRecord(Status(), "1", "qel_grown.dmp", "0"));
  Outcome later = StartWithFault("clock-next-day", "dumps");
  EXPECT_EQ(later.code, exit_code::kNothingSent) << later.log;
  EXPECT_TRUE(Has(later.log, "Dump already reported, skipping..."));
  EXPECT_EQ(Requests("/V1/MD"), 1u);
  const std::vector<std::string> bodies = BodyFiles();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(GunzipsTo(bodies[0], copy)) << "the body is not the whole dump";
  EXPECT_TRUE(std::filesystem::exists(dump));
}

// A writer opens the dump for writing after its whole body was read, while the service holds its
// answer to the upload, and writes nothing yet: with the writer there, the upload is not taken
// for final and the dump (of 5 MiB or more) is not deleted. Once the writer is gone, a run past
// the retry interval (its clock a day ahead) sends it, whole, and deletes it.
TEST_F(ProgramDumps, ADumpAWriterTakesDuringItsUploadIsNeitherRecordedSentNorDeleted) {
  const std::string dump = PlantDump("qel_taken.dmp", 6'000'000);
  const std::string copy = test::write_file(test::sandbox_path("taken-copy.dmp"), test::read_file(dump));
  const HeldUpload upload = SendWithAWriterTakingDuringTheUpload(dump, "dumps");
  ASSERT_TRUE(upload.held) << upload.run.log;
  ASSERT_GE(upload.writer, 0);
  EXPECT_EQ(upload.run.code, exit_code::kFailed) << upload.run.log;
  EXPECT_TRUE(HoldsOneRecord(Status(), "1", "qel_taken.dmp", "1"));
  EXPECT_TRUE(std::filesystem::exists(dump));
  ::close(upload.writer);
  StartService("{}");
  Outcome next = StartWithFault("clock-next-day", "dumps");
  EXPECT_EQ(next.code, exit_code::kSent) << next.log;
  const std::vector<std::string> bodies = BodyFiles();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(GunzipsTo(bodies[0], copy));
  EXPECT_FALSE(std::filesystem::exists(dump));
}

// A queued file whose writer (another program) pauses halfway: runs meanwhile neither offer it
// nor touch its request. Once the writer has closed it, it goes out once and whole, and only then
// is the request deleted; the queued file stays.
TEST_F(ProgramDumps, AQueuedFileItsWriterStillHoldsIsSentOnceWholeAfterItsWriterClosedIt) {
  std::filesystem::permissions(dumps_, std::filesystem::perms(0755));
  std::filesystem::create_directories(test::sandbox_path("files"));
  const std::string queued = test::sandbox_path("files/held.bin");
  const std::string whole = DumpBytes(4'000'000, 3);
  OutsideWriter writer(queued, whole.substr(0, 1'000'000), whole.substr(1'000'000));
  ASSERT_TRUE(writer.FirstWritten());
  const std::string request = PlantRequest("held.submit", queued);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Outcome held = Send("submits");
    EXPECT_EQ(held.code, exit_code::kNothingSent) << held.log;
    EXPECT_TRUE(Has(held.log, "Queued file '" + queued + "' of submit request '" + request +
                                  "' is held open for writing, leaving it for a later run"))
        << held.log;
    EXPECT_EQ(Requests("/V1/MD"), 0u);
    EXPECT_EQ(Status(), "");
    EXPECT_TRUE(std::filesystem::exists(request));
  }
  EXPECT_EQ(writer.Finish(), 1) << "the queued file was unlinked under its writer";
  const std::string copy = test::write_file(test::sandbox_path("held-copy.bin"), whole);
  Outcome done = Send("submits");
  EXPECT_EQ(done.code, exit_code::kSent) << done.log;
  const std::vector<std::string> bodies = BodyFiles();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(GunzipsTo(bodies[0], copy)) << "the body is not the whole queued file";
  EXPECT_FALSE(std::filesystem::exists(request));
  EXPECT_TRUE(std::filesystem::exists(queued));
  Outcome after = Send("submits");
  EXPECT_EQ(after.code, exit_code::kNothingSent) << after.log;
  EXPECT_EQ(Requests("/V1/MD"), 1u);
}

// A writer opens the queued file after its whole body was read, while the service holds its
// answer to the upload: the upload is not taken for final and the request stays. Once the writer
// has appended and closed it, a run past the retry interval sends the grown file whole and then
// deletes the request.
TEST_F(ProgramDumps, AQueuedFileAWriterTakesDuringItsUploadKeepsItsRequestUntilItIsSentWhole) {
  std::filesystem::permissions(dumps_, std::filesystem::perms(0755));
  const std::string queued = test::write_file(test::sandbox_path("files/taken.bin"), DumpBytes(2'000'000, 5));
  const std::string request = PlantRequest("taken.submit", queued, NowSecond() + 3 * 24 * 3600);
  const HeldUpload upload = SendWithAWriterTakingDuringTheUpload(queued, "submits");
  ASSERT_TRUE(upload.held) << upload.run.log;
  ASSERT_GE(upload.writer, 0);
  EXPECT_EQ(upload.run.code, exit_code::kFailed) << upload.run.log;
  EXPECT_TRUE(Has(upload.run.log, "* Payload changed while it was sent")) << upload.run.log;
  EXPECT_TRUE(HoldsOneRecord(Status(), "3", "taken.submit", "1"));
  EXPECT_TRUE(std::filesystem::exists(request));
  const std::string more = "appended after the upload";
  ASSERT_EQ(::write(upload.writer, more.data(), more.size()), static_cast<ssize_t>(more.size()));
  ::close(upload.writer);
  const std::string copy = test::write_file(test::sandbox_path("taken-copy.bin"), test::read_file(queued));
  StartService("{}");
  Outcome next = StartWithFault("clock-next-day", "submits");
  EXPECT_EQ(next.code, exit_code::kSent) << next.log;
  const std::vector<std::string> bodies = BodyFiles();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(GunzipsTo(bodies[0], copy)) << "the body is not the grown queued file";
  EXPECT_FALSE(std::filesystem::exists(request));
  EXPECT_TRUE(std::filesystem::exists(queued));
}

// Dumps of 1 MB and 6 MB and a queued submit's request dated a day ahead (their writer's clock was
// fast): over four runs each goes out once, the large dump and the request are deleted after it,
// and an ordinary dump planted before the third run is sent.
TEST_F(ProgramDumps, FilesDatedADayAheadAreSentOnce) {
  std::filesystem::permissions(dumps_, std::filesystem::perms(0755));
  const std::int64_t day_ahead = NowSecond() + 24 * 3600;
  const std::string small = PlantDump("qel_ahead_small.dmp", 1'000'000);
  const std::string large = PlantDump("qel_ahead_large.dmp", 6'000'000);
  const std::string queued = test::write_file(test::sandbox_path("files/queued.bin"), std::string(5000, 'q'));
  const std::string request = PlantRequest("ahead.submit", queued, day_ahead + 3600);
  for (const std::string& file : {small, large, request}) SetWriteSecond(file, day_ahead);
  std::string ordinary;
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    if (run == 2) ordinary = PlantDump("qel_ordinary.dmp");
    Outcome outcome = Send("dumps|submits");
    EXPECT_EQ(outcome.code, run == 0 || run == 2 ? exit_code::kSent : exit_code::kNothingSent) << outcome.log;
    if (run == 0) {
      EXPECT_TRUE(Has(outcome.log, "' was last written later than now; it counts as written now"));
    }
  }
  EXPECT_EQ(Requests("/V1/MD"), 4u);
  EXPECT_EQ(Requests("/V1/PD/"), 4u);
  EXPECT_TRUE(std::filesystem::exists(small));
  EXPECT_FALSE(std::filesystem::exists(large));
  EXPECT_FALSE(std::filesystem::exists(request));
  EXPECT_TRUE(std::filesystem::exists(queued));
  const std::vector<StatusLine> lines = StatusLines(Status());
  EXPECT_EQ(lines.size(), 4u) << Status();
  for (const StatusLine& line : lines) EXPECT_EQ(line.state, "0") << line.name;
}

// A run whose clock was a day ahead sent a dump and a queued submit: its records carry that time.
// The dump is written again with new bytes and the request written again naming a new queued
// file: both go out within the next two runs, and the request goes only once its file was sent.
TEST_F(ProgramDumps, FilesWrittenAgainAfterARunWithAFastClockAreSent) {
  std::filesystem::permissions(dumps_, std::filesystem::perms(0755));
  const std::string dump = PlantDump("qel_again.dmp");
  const std::string first = test::write_file(test::sandbox_path("files/first.bin"), std::string(5000, 'f'));
  const std::int64_t until = NowSecond() + 3 * 24 * 3600;
  const std::string request = PlantRequest("again.submit", first, until);
  Outcome fast = StartWithFault("clock-next-day", "dumps|submits");
  EXPECT_EQ(fast.code, exit_code::kSent) << fast.log;
  ASSERT_EQ(Requests("/V1/PD/"), 2u);
  ASSERT_FALSE(std::filesystem::exists(request));

  test::write_file(dump, DumpBytes(64 * 1024, 9));
  const std::string rewritten = test::write_file(test::sandbox_path("rewritten.dmp"), test::read_file(dump));
  WrittenAWhileAgo(dump);
  const std::string second = test::write_file(test::sandbox_path("files/second.bin"), std::string(7000, 's'));
  PlantRequest("again.submit", second, until);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Outcome outcome = Send("dumps|submits");
    EXPECT_EQ(outcome.code, run == 0 ? exit_code::kSent : exit_code::kNothingSent) << outcome.log;
    // The request stays until its queued file went out.
    if (Requests("/V1/PD/") < 4u) {
      EXPECT_TRUE(std::filesystem::exists(request));
    }
  }
  EXPECT_EQ(Requests("/V1/MD"), 4u);
  const std::vector<std::string> bodies = BodyFiles();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_TRUE(GunzipsTo(bodies[2], rewritten) || GunzipsTo(bodies[3], rewritten)) << "the rewritten dump";
  EXPECT_TRUE(GunzipsTo(bodies[2], second) || GunzipsTo(bodies[3], second)) << "the new queued file";
  EXPECT_FALSE(std::filesystem::exists(request));
}

// The status file's new file cannot be written, flushed or renamed over the old one from the
// second type on (a full disk): the trace whose record could not be kept is the last payload
// offered, the run fails, and what the first type sent is kept.
TEST_F(ProgramDumps, AHistorySaveThatFailsAtItsWriteFlushOrRenameEndsTheRun) {
  for (const char* fault : {"status-write", "status-flush", "status-rename"}) {
    SCOPED_TRACE(fault);
    std::filesystem::remove_all(logs_);
    std::filesystem::create_directories(logs_);
    std::filesystem::remove_all(dumps_);
    std::filesystem::create_directories(dumps_);
    StartService("{}");
    PlantDump("qel_first.dmp");
    test::write_file(dumps_ + "/trace1.etl", std::string(4096, 't'));
    test::write_file(dumps_ + "/trace2.etl", std::string(4096, 'u'));
    Outcome run = StartWithFault(fault, "dumps|perftrace");
    EXPECT_EQ(run.code, exit_code::kFailed) << run.log;
    EXPECT_EQ(Requests("/V1/MD"), 2u) << run.log;
    EXPECT_EQ(Requests("/V1/PD/"), 2u);
    EXPECT_TRUE(Has(run.output, "BugReport: the submit history '" + logs_ +
                                    "/BugReport.status' cannot be saved: There is not enough space on the disk. "
                                    "(error 112). Nothing more is offered in this run."))
        << run.output;
    EXPECT_TRUE(HoldsOneRecord(Status(), "1", "qel_first.dmp", "0"));
  }
}

// A dump above the retry size (1 GiB, the default; sparse) whose body upload fails after the
// service asked for it has had its one offer: it is deleted in that run, and no later run
// uploads it again.
TEST_F(ProgramDumps, ADumpAboveTheRetrySizeWhoseUploadFailsIsDeletedAfterItsOneOffer) {
  StartService(R"({"upload": [{"action": "refuse"}]})");
  const std::string dump = PlantDump("qel_huge.dmp");
  std::filesystem::resize_file(dump, (std::int64_t{1} << 30) + 4096);
  WrittenAWhileAgo(dump);
  Outcome run = Send();
  EXPECT_EQ(run.code, exit_code::kFailed) << run.log;
  EXPECT_EQ(Requests("/V1/MD"), 1u);
  EXPECT_EQ(Requests("/V1/PD/"), 1u);
  EXPECT_TRUE(Has(run.log, "bytes and had its one offer; deleting it")) << run.log;
  EXPECT_FALSE(std::filesystem::exists(dump));
  EXPECT_TRUE(HoldsOneRecord(Status(), "1", "qel_huge.dmp", "4"));
  MoveStatusBack(logs_ + "/BugReport.status", 3 * kTicksPerHour);
  Outcome later = Send();
  EXPECT_EQ(later.code, exit_code::kNothingSent) << later.log;
  EXPECT_EQ(Requests("/V1/MD"), 1u);
  EXPECT_EQ(Requests("/V1/PD/"), 1u);
}

}  // namespace
}  // namespace qel::bugreport
