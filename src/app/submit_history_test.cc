// The submit history and its status file: golden files in both line forms, the daily count,
// names of every kind, and the save that never loses the old file.
#include "app/submit_history.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>

#include "app/globals.h"
#include "log/testing/log_capture.h"
#include "name_swapper.h"
#include "platform/testing/fault_injection.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::bugreport {
namespace {

constexpr std::int64_t hour = 36'000'000'000;

std::string number(std::int64_t value) { return std::to_string(value); }

class SubmitHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset_globals();
    std::filesystem::create_directories(folder);
    Globals::Instance().logpath = root::to_wide(folder);
  }
  void TearDown() override { testing::reset_globals(); }

  PayloadSubmitStateManager& history() { return Globals::Instance().history; }
  void write_status(const std::string& bytes) { test::write_file(status_path, bytes); }
  std::string read_status() { return test::read_file(status_path); }
  // Every name in the log folder but the status file (temporary files left behind).
  std::vector<std::string> other_files() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().filename() != "BugReport.status") names.push_back(entry.path().filename().string());
    return names;
  }

  const std::string folder = test::sandbox_path("logs");
  const std::string status_path = folder + "/BugReport.status";
  const std::int64_t recent = CurrentTicks() - hour;
  const std::int64_t yesterday = CurrentTicks() - 25 * hour;
  log::test::log_capture log;
};

struct golden_case {
  const char* what;
  std::string file;  // the status file as found
  bool loaded;       // Load's result
  std::uint32_t daily_count;
  std::vector<std::string> errors;  // parts of the error records, in order
  std::string saved;                // the file after Save
};

TEST_F(SubmitHistory, GoldenFilesLoadAndSaveBack) {
  const std::string r = number(recent), y = number(yesterday);
  const golden_case cases[] = {
      {"current form",
       "1|C:\\dumps\\a.dmp|0|5|" + r + "|4\r\n2|logs_3_1.0|" + y + "|0\r\n",
       true,
       1,
       {},
       "1|C:\\dumps\\a.dmp|0|5|" + r + "|4\r\n2|logs_3_1.0|" + y + "|0\r\n"},
      {"LF only and no final line break",
       "1|/var/crash/a.dmp|" + r + "|1\n5|trace|" + r + "|6",
       true,
       2,
       {},
       "1|/var/crash/a.dmp|" + r + "|1\r\n5|trace|" + r + "|6\r\n"},
      {"legacy form with .status names",
       "1|" + r + "|1|C:\\dumps\\b.dmp.status\r\n1|" + y + "|0|C:\\dumps\\c.dmp\r\n2|" + r + "|4|logs.STATUS|more\r\n",
       true,
       2,
       {},
       "1|C:\\dumps\\b.dmp|" + r + "|0\r\n1|C:\\dumps\\c.dmp|" + y + "|3\r\n2|logs.STATUS|" + r + "|4\r\n"},
      {"legacy states outside the table are Sent",
       "1|" + y + "|9|x.dmp\r\n1|" + y + "|5|y.dmp\r\n",
       true,
       0,
       {},
       "1|x.dmp|" + y + "|0\r\n1|y.dmp|" + y + "|0\r\n"},
      {"unknown state numbers are kept",
       "2|logs|100|9|200|4294967295|300|-1\r\n",
       true,
       0,
       {},
       "2|logs|100|9|200|4294967295|300|4294967295\r\n"},
      {"a state beyond 32 bits",
       "2|logs|100|4294967296\r\n",
       false,
       0,
       {"Failed to parse line '2|logs|100|4294967296'"},
       ""},
      {"blank line",
       "1|a.dmp|100|0\r\n\r\n1|b.dmp|200|0\r\n",
       false,
       0,
       {"Failed to parse line '' from status file"},
       "1|a.dmp|100|0\r\n1|b.dmp|200|0\r\n"},
      {"12x time and a time without digits",
       "1|a.dmp|12x|4\r\n1|b.dmp|50|2|x|4\r\n",
       false,
       0,
       {"Failed to parse line '1|b.dmp|50|2|x|4' from status file"},
       "1|a.dmp|12|4\r\n1|b.dmp|50|2\r\n"},
      {"a missing state",
       "1|a.dmp|12|4|13\r\n",
       false,
       0,
       {"Failed to parse line '1|a.dmp|12|4|13'"},
       "1|a.dmp|12|4\r\n"},
      {"type with blanks and a sign, bad type",
       " +3|q.submit|7|1\r\nx|a.dmp|1|0\r\n",
       false,
       0,
       {"Failed to parse line 'x|a.dmp|1|0'"},
       "3|q.submit|7|1\r\n"},
      {"duplicate keys: the later line wins, both count",
       "1|a.dmp|" + r + "|4\r\n1|a.dmp|" + r + "|0|1|2\r\n",
       true,
       2,
       {},
       "1|a.dmp|" + r + "|0|1|2\r\n"},
      {"a key without records is dropped", "3|/q/x.submit\r\n1|a.dmp|5|0\r\n", true, 0, {}, "1|a.dmp|5|0\r\n"},
      {"one CR is dropped, a second one ends the number", "1|ab|5|0\r\r\n", true, 0, {}, "1|ab|5|0\r\n"},
  };
  for (const golden_case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::reset_globals();
    Globals::Instance().logpath = root::to_wide(folder);
    log::test::log_capture capture;
    write_status(c.file);
    EXPECT_EQ(history().Load(), c.loaded);
    EXPECT_EQ(history().IsLoadFailed(), !c.loaded);
    EXPECT_EQ(history().GetDailyCount(), c.daily_count);
    const auto errors = capture.messages("error", "bug_report");
    ASSERT_EQ(errors.size(), c.errors.size());
    for (std::size_t i = 0; i < errors.size(); ++i)
      EXPECT_NE(errors[i].find(c.errors[i]), std::string::npos) << errors[i];
    EXPECT_TRUE(history().Save());
    EXPECT_EQ(read_status(), c.saved);
  }
}

TEST_F(SubmitHistory, LoadedRecordsKeepTheirStates) {
  write_status("1|C:\\dumps\\a.dmp|0|5\r\n1|" + number(recent) + "|0|C:\\dumps\\b.dmp.status\r\n");
  EXPECT_TRUE(history().Load());
  EXPECT_EQ(history().GetHistory(1, L"C:\\dumps\\a.dmp"), (std::vector<StatusRecord>{{0, SubmitState::UnknownAnswer}}));
  EXPECT_EQ(history().GetHistory(1, L"C:\\dumps\\b.dmp"),
            (std::vector<StatusRecord>{{recent, SubmitState::LocalError}}));
  EXPECT_TRUE(history().GetHistory(2, L"C:\\dumps\\a.dmp").empty());
  EXPECT_FALSE(history().IsModified());
}

TEST_F(SubmitHistory, LoadReplacesTheHistoryButKeepsTheFlags) {
  history().Record(1, L"old.dmp", SubmitState::Sent);
  write_status("1|a.dmp|5|0\r\n\r\n");
  EXPECT_FALSE(history().Load());
  EXPECT_TRUE(history().GetHistory(1, L"old.dmp").empty());
  EXPECT_EQ(history().GetDailyCount(), 0u);
  EXPECT_TRUE(history().IsModified());
  write_status("1|a.dmp|5|0\r\n");
  EXPECT_FALSE(history().Load()) << "the load-failed flag of the earlier load stays";
}

TEST_F(SubmitHistory, MissingFileOrFolderIsTheFirstSubmit) {
  for (const bool folder_in_place : {false, true}) {
    SCOPED_TRACE(folder_in_place);
    if (folder_in_place) std::filesystem::create_directory(status_path);
    log::test::log_capture capture;
    EXPECT_FALSE(history().Load());
    EXPECT_FALSE(history().IsLoadFailed());
    EXPECT_TRUE(capture.contains(
        "info", "Status file '" + status_path + "' does not exist. Supposing this is the first submit"));
  }
}

TEST_F(SubmitHistory, EmptyOrLinkedFileFailsTheLoad) {
  const struct {
    const char* what;
    std::function<void()> prepare;
    const char* reason;
  } cases[] = {
      {"empty", [&] { write_status(""); }, "Status file exists and is empty"},
      // The program runs as root: it does not read whatever a link in its folder names.
      {"link",
       [&] {
         const std::string target = test::write_file(test::sandbox_path("secret"), "1|a.dmp|5|0\r\n");
         std::filesystem::create_symlink(target, status_path);
       },
       "Status file exists and failed to open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(status_path);
    testing::reset_globals();
    Globals::Instance().logpath = root::to_wide(folder);
    c.prepare();
    log::test::log_capture capture;
    EXPECT_FALSE(history().Load());
    EXPECT_TRUE(history().IsLoadFailed());
    EXPECT_TRUE(history().GetHistory(1, L"a.dmp").empty());
    EXPECT_TRUE(capture.contains("error", "Status file '" + status_path + "' contains errors and cannot be parsed"));
    EXPECT_TRUE(capture.contains("error", c.reason));
  }
}

// Every name reads back as it was; names that byte-for-byte bytes could not give back are
// written escaped. The bytes are written out by hand.
TEST_F(SubmitHistory, EveryNameReadsBackEqual) {
  const struct {
    std::wstring name;
    std::string bytes;  // as written in the file
  } cases[] = {
      {L"C:\\dumps\\plain.dmp", "C:\\dumps\\plain.dmp"},
      {L"/var/crash/caf\u00e9.dmp", "/var/crash/caf\xe9.dmp"},
      // Latin-1 characters whose bytes are also valid UTF-8 (for U+05A8 and for "é")
      {L"/var/crash/qel_\u00d6\u00a8.dmp", "/var/crash/qel_\xd6\xa8.dmp"},
      {L"\u00c3\u00a9.dmp", "\xc3\xa9.dmp"},
      {L"/logs/\u05a8.dmp", "*/logs/%5a8;.dmp"},
      {L"/logs/\u65e5\u672c.dmp", "*/logs/%65e5;%672c;.dmp"},
      {L"/logs/caf\u00e9-\U0001F600.dmp", "*/logs/caf%e9;-%1f600;.dmp"},
      // file names that are not UTF-8: the bytes D6 FF, and "Ö¨" then FF, on disk
      {L"/var/crash/qel_\xdcd6\xdcff.dmp", "*/var/crash/qel_%dcd6;%dcff;.dmp"},
      {L"/var/crash/qel_\u00d6\u00a8\xdcff.dmp", "*/var/crash/qel_%d6;%a8;%dcff;.dmp"},
      {L"a|b.dmp", "*a%7c;b.dmp"},
      {L"a\rb\n", "*a%d;b%a;"},
      {L"100%.dmp", "100%.dmp"},
      {L"*.dmp", "**.dmp"},
      {L"12345", "*12345"},
      {L"", "*"},
      {std::wstring(L"a\0b", 3), "*a%0;b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    testing::reset_globals();
    Globals::Instance().logpath = root::to_wide(folder);
    history().Record(1, c.name, SubmitState::Postponed);
    history().Record(1, c.name, SubmitState::SubmitError);
    const std::vector<StatusRecord> records = history().GetHistory(1, c.name);
    ASSERT_EQ(records.size(), 2u);
    ASSERT_TRUE(history().Save());
    EXPECT_EQ(read_status(),
              "1|" + c.bytes + "|" + number(records[0].time) + "|1|" + number(records[1].time) + "|4\r\n");
    PayloadSubmitStateManager reloaded;
    EXPECT_TRUE(reloaded.Load());
    EXPECT_EQ(reloaded.GetHistory(1, c.name), records);
    EXPECT_EQ(reloaded.Records().size(), 1u);
  }
}

TEST_F(SubmitHistory, BrokenEscapesFailTheirLine) {
  const std::string lines[] = {"*a%zz;b", "*a%41", "*a%;b", "*%123456789;"};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    testing::reset_globals();
    Globals::Instance().logpath = root::to_wide(folder);
    write_status("1|" + line + "|5|0\r\n1|a.dmp|6|0\r\n");
    EXPECT_FALSE(history().Load());
    EXPECT_EQ(history().Records().size(), 1u);
    EXPECT_EQ(history().GetHistory(1, L"a.dmp").size(), 1u);
  }
}

TEST_F(SubmitHistory, InvalidUtf8IsReadByteForByte) {
  write_status("1|\xe6\x97|5|0\r\n1|\xf0\x9f\x98|6|0\r\n");
  EXPECT_TRUE(history().Load());
  EXPECT_EQ(history().GetHistory(1, L"\u00e6\u0097").size(), 1u);
  EXPECT_EQ(history().GetHistory(1, L"\u00f0\u009f\u0098").size(), 1u);
}

TEST_F(SubmitHistory, DailyCountCountsNewKeysAndRecentRecords) {
  write_status("1|a.dmp|" + number(recent) + "|4|" + number(yesterday) + "|4|" + number(recent) + "|1\r\n");
  history().Load();
  EXPECT_EQ(history().GetDailyCount(), 2u);
  history().Record(1, L"b.dmp", SubmitState::SubmitError);
  history().Record(2, L"b.dmp", SubmitState::Sent);
  EXPECT_EQ(history().GetDailyCount(), 4u) << "two new keys";
  history().Record(1, L"b.dmp", SubmitState::Sent);
  history().Record(1, L"a.dmp", SubmitState::Sent);
  EXPECT_EQ(history().GetDailyCount(), 4u) << "keys that already have records";
  EXPECT_EQ(history().GetHistory(1, L"b.dmp").size(), 2u);
  EXPECT_EQ(history().GetHistory(1, L"a.dmp").size(), 4u);
}

TEST_F(SubmitHistory, RecordAppendsTheTimeOfTheCall) {
  const std::int64_t before = CurrentTicks();
  // The precise system clock: time() reads a coarse clock that can lag a few milliseconds behind
  // at a second's turn.
  const auto unix_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t unix_before = unix_seconds();
  history().Record(5, L"trace", SubmitState::LocalError);
  const std::int64_t unix_after = unix_seconds();
  const std::int64_t after = CurrentTicks();
  const auto records = history().GetHistory(5, L"trace");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_GE(records[0].time, before);
  EXPECT_LE(records[0].time, after);
  // Against the system clock by hand: 100-ns ticks since 1970, not since 1601.
  EXPECT_GE(records[0].time / 10'000'000, unix_before);
  EXPECT_LE(records[0].time / 10'000'000, unix_after);
  EXPECT_EQ(records[0].state, SubmitState::LocalError);
  EXPECT_TRUE(history().IsModified());
  EXPECT_TRUE(history().Save());
  EXPECT_FALSE(history().IsModified());
}

TEST_F(SubmitHistory, LoadedEmptyNameSavesBackEscaped) {
  // A legacy line without a name gives the empty name; written as it is, it would come back as
  // a legacy line that no longer parses.
  write_status("1|5|0\r\n1|a.dmp|6|0\r\n");
  EXPECT_TRUE(history().Load());
  EXPECT_EQ(history().GetHistory(1, L"").size(), 1u);
  EXPECT_TRUE(history().Save());
  EXPECT_EQ(read_status(), "1|*|5|3\r\n1|a.dmp|6|0\r\n");
  EXPECT_TRUE(history().Load());
  EXPECT_EQ(history().GetHistory(1, L""), (std::vector<StatusRecord>{{5, SubmitState::LocalError}}));
}

TEST_F(SubmitHistory, FailedSaveKeepsTheOldFileAndTheModifiedFlag) {
  const std::string old_file = "1|a.dmp|5|0\r\n";
  const struct {
    const char* function;
    std::uint32_t error;
    std::string logged;
  } cases[] = {
      {"CreateFileW", 5, "Failed to open '" + status_path + "' for saving due to error: 5"},
      {"WriteFile", 112, "Failed to save submit state: "},
      {"FlushFileBuffers", 5, "Failed to save submit state: "},
      {"MoveFileExW", 5, "Failed to save submit state: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    write_status(old_file);
    testing::reset_globals();
    Globals::Instance().logpath = root::to_wide(folder);
    ASSERT_TRUE(history().Load());
    history().Record(2, L"logs", SubmitState::Sent);
    log::test::log_capture capture;
    {
      platform::testing::failure_scope injected;
      platform::testing::inject_failure(c.function, c.error, 1, "BugReport.status.");
      EXPECT_FALSE(history().Save());
    }
    EXPECT_EQ(read_status(), old_file);
    EXPECT_TRUE(other_files().empty()) << other_files().front();
    EXPECT_TRUE(history().IsModified());
    EXPECT_TRUE(capture.contains("error", c.logged));
    ASSERT_TRUE(history().Save()) << "the next save tries again";
    const std::string saved = read_status();
    EXPECT_EQ(saved.substr(0, old_file.size() + 7), old_file + "2|logs|");
    EXPECT_FALSE(history().IsModified());
  }
}

// Mended: a save of a run that was killed on its way left its temporary of up to a few MiB
// beside the status file, and no later run removed it. The next save removes what killed saves
// left (as they leave it: a hidden name with 16 hexadecimal digits); other files stay.
TEST_F(SubmitHistory, SaveRemovesWhatKilledSavesLeft) {
  for (const char* left : {".BugReport.status.00000000deadbeef.tmp", ".BugReport.status.0123456789abcdef.tmp"})
    test::write_file(folder + "/" + left, std::string(3 << 20, '1'));
  test::write_file(folder + "/BugReport.log", "log");
  history().Record(1, L"a.dmp", SubmitState::Sent);
  ASSERT_TRUE(history().Save());
  EXPECT_EQ(other_files(), std::vector<std::string>{"BugReport.log"});
  EXPECT_EQ(read_status().substr(0, 8), "1|a.dmp|");
}

TEST_F(SubmitHistory, SaveReplacesALinkInsteadOfWritingThroughIt) {
  const std::string target = test::write_file(test::sandbox_path("elsewhere"), "keep me");
  std::filesystem::create_symlink(target, status_path);
  history().Record(1, L"a.dmp", SubmitState::Sent);
  EXPECT_TRUE(history().Save());
  EXPECT_EQ(test::read_file(target), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(status_path));
  EXPECT_EQ(read_status().substr(0, 8), "1|a.dmp|");
}

TEST_F(SubmitHistory, SaveIntoAMissingFolderFails) {
  Globals::Instance().logpath = root::to_wide(folder + "/missing");
  history().Record(1, L"a.dmp", SubmitState::Sent);
  EXPECT_FALSE(history().Save());
  EXPECT_TRUE(
      log.contains("error", "Failed to open '" + folder + "/missing/BugReport.status' for saving due to error: 3"));
  EXPECT_TRUE(history().IsModified());
}

TEST_F(SubmitHistory, StatusFilePathJoinsTheLogFolder) {
  const struct {
    std::wstring logpath;
    std::wstring path;
  } cases[] = {
      {L"", L"BugReport.status"},
      {L"/var/log/qel", L"/var/log/qel/BugReport.status"},
      {L"/var/log/qel/", L"/var/log/qel/BugReport.status"},
      {L"C:\\ProgramData\\Logs\\", L"C:\\ProgramData\\Logs\\BugReport.status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(root::to_narrow(c.logpath));
    Globals::Instance().logpath = c.logpath;
    EXPECT_EQ(PayloadSubmitStateManager::GetStatusFilePath(), c.path);
  }
}

TEST_F(SubmitHistory, DestroyingUnsavedRecordsWarnsOnce) {
  const std::string warning = "Destroying modified PayloadSubmitStateManager without saving.";
  {
    PayloadSubmitStateManager saved;
    saved.Record(1, L"a.dmp", SubmitState::Sent);
    ASSERT_TRUE(saved.Save());
  }
  EXPECT_FALSE(log.contains("warning", warning));
  {
    PayloadSubmitStateManager unsaved;
    unsaved.Record(1, L"a.dmp", SubmitState::Sent);
    PayloadSubmitStateManager moved(std::move(unsaved));
    EXPECT_FALSE(unsaved.IsModified());
    EXPECT_EQ(moved.GetHistory(1, L"a.dmp").size(), 1u);
  }
  EXPECT_EQ(log.messages("warning", "bug_report"), std::vector<std::string>{warning});
}

TEST_F(SubmitHistory, AFileAboveTheLimitIsRefusedWithOneShortError) {
  write_status(std::string(PayloadSubmitStateManager::kMaxStatusFileSize + 1, 'x'));
  log::test::log_capture capture;
  EXPECT_FALSE(history().Load());
  EXPECT_TRUE(history().IsLoadFailed());
  const std::vector<std::string> errors = capture.messages("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Status file is larger than 16777216 bytes"), std::string::npos) << errors[0].substr(0, 300);
  EXPECT_LT(errors[0].size(), 1000u);
}

TEST_F(SubmitHistory, BadLinesAreLoggedCutAndOnlyTheFirstOnesOneByOne) {
  std::string file = "1|kept.dmp|5|0\r\n";
  for (int i = 0; i < 100; ++i) file += "bad " + std::string(5000, 'y') + "\r\n";
  write_status(file);
  log::test::log_capture capture;
  EXPECT_FALSE(history().Load());
  EXPECT_EQ(history().GetHistory(1, L"kept.dmp").size(), 1u);
  const std::vector<std::string> errors = capture.messages("error");
  ASSERT_EQ(errors.size(), 21u);
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(errors[i].rfind(
                  "Failed to parse line 'bad " + std::string(196, 'y') + "... (5004 characters)' from status file", 0),
              0u)
        << errors[i].substr(0, 300);
    EXPECT_LT(errors[i].size(), 400u);
  }
  EXPECT_EQ(errors[20], "80 more lines of the status file failed to parse");
}

class SubmitHistoryConcurrency : public SubmitHistory {};

// The status file swapped with a link to a file only root may read, while it loads.
TEST_F(SubmitHistoryConcurrency, ALinkSwappedInIsNeverRead) {
  const std::string secret = test::write_file(test::sandbox_path("secret"), "SECRET line one\r\n");
  std::filesystem::permissions(secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  write_status("1|a.dmp|5|0\r\n");
  const std::string link = folder + "/planted";
  std::filesystem::create_symlink(secret, link);
  log::test::log_capture capture;
  {
    test::name_swapper swap(status_path, link);
    for (int i = 0; i < 2000; ++i) history().Load();
  }
  for (const std::string& message : capture.messages()) EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
}

// A record dated later than now by more than the tolerance is taken as made now, and the whole
// file read counts as modified so that the next save keeps that time; one within the tolerance
// stays as it was. A file with a bad line is not marked for replacing.
TEST_F(SubmitHistory, RecordsDatedInTheFutureCountAsMadeNow) {
  const std::int64_t now = CurrentTicks();
  testing::set_current_ticks(now);
  const std::int64_t near = now + PayloadSubmitStateManager::kFutureTolerance;
  const std::int64_t far = now + PayloadSubmitStateManager::kFutureTolerance + 1;
  write_status("1|near.dmp|" + number(near) + "|4\r\n1|far.dmp|" + number(far) + "|0\r\n4|" + number(far) +
               "|1|legacy.dmp\r\n");
  EXPECT_TRUE(history().Load());
  EXPECT_EQ(history().GetHistory(1, L"near.dmp"), (std::vector<StatusRecord>{{near, SubmitState::SubmitError}}));
  EXPECT_EQ(history().GetHistory(1, L"far.dmp"), (std::vector<StatusRecord>{{now, SubmitState::Sent}}));
  EXPECT_EQ(history().GetHistory(4, L"legacy.dmp"), (std::vector<StatusRecord>{{now, SubmitState::Sent}}));
  EXPECT_EQ(history().GetDailyCount(), 3u);
  EXPECT_TRUE(history().IsModified());
  EXPECT_TRUE(log.contains("notice", "2 records of the status file are dated in the future; they count as made now"));
  ASSERT_TRUE(history().Save());
  EXPECT_EQ(read_status(), "1|far.dmp|" + number(now) + "|0\r\n1|near.dmp|" + number(near) + "|4\r\n4|legacy.dmp|" +
                               number(now) + "|0\r\n");
  write_status("1|far.dmp|" + number(far) + "|0\r\nnot a line\r\n");
  EXPECT_FALSE(history().Load());
  EXPECT_EQ(history().GetHistory(1, L"far.dmp"), (std::vector<StatusRecord>{{now, SubmitState::Sent}}));
  EXPECT_FALSE(history().IsModified());
  testing::set_current_ticks(std::nullopt);
}

// The tolerance for record times ahead of the clock is ten minutes.
TEST(SubmitHistoryLimits, TheFutureToleranceIsTenMinutes) {
  EXPECT_EQ(PayloadSubmitStateManager::kFutureTolerance, 6'000'000'000);
}

// A record mended from the future cannot be ordered against the last write of its file: for a
// dump and a queued submit whose file exists it is placed one tick before that write (or before
// now, for a file that is itself ahead), so that a file written again since is sent once more;
// without a file, and for other types, it is now.
TEST_F(SubmitHistory, ARecordDatedAheadIsPlacedBeforeTheLastWriteOfItsFile) {
  const std::int64_t now = (std::time(nullptr) + 100) * 10'000'000LL;
  testing::set_current_ticks(now);
  const auto file_written = [&](const std::string& name, std::int64_t ticks) {
    const std::string path = test::write_file(folder + "/" + name, "x");
    const struct timespec times[2] = {{ticks / 10'000'000, 0}, {ticks / 10'000'000, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  };
  const std::string dump = file_written("d.dmp", now - hour);
  const std::string request = file_written("r.submit", now - 2 * hour);
  const std::string ahead = file_written("a.dmp", now + hour);
  const std::string trace = file_written("t.etl", now - hour);
  const std::string missing = folder + "/m.dmp";
  const std::string far = number(now + 24 * hour);
  write_status("1|" + dump + "|" + far + "|0\r\n3|" + request + "|" + far + "|0\r\n1|" + ahead + "|" + far +
               "|0\r\n1|" + missing + "|" + far + "|0\r\n5|" + trace + "|" + far + "|0\r\n");
  EXPECT_TRUE(history().Load());
  const std::pair<std::pair<std::int32_t, std::string>, std::int64_t> cases[] = {
      {{1, dump}, now - hour - 1}, {{3, request}, now - 2 * hour - 1}, {{1, ahead}, now - 1}, {{1, missing}, now},
      {{5, trace}, now},
  };
  for (const auto& [record_key, time] : cases) {
    SCOPED_TRACE(record_key.second);
    EXPECT_EQ(history().GetHistory(record_key.first, root::to_wide(record_key.second)),
              (std::vector<StatusRecord>{{time, SubmitState::Sent}}));
  }
  EXPECT_TRUE(history().IsModified());
  EXPECT_EQ(history().GetDailyCount(), 5u);
  testing::set_current_ticks(std::nullopt);
}

// Whether the history can be saved: a history read whole is saved (once per Load); an empty one,
// or one whose file could not be read, is probed beside the status file and left as it was.
TEST_F(SubmitHistory, EnsureSavableSavesOrProbesOnce) {
  EXPECT_FALSE(history().Load());  // no file
  EXPECT_TRUE(history().EnsureSavable());
  EXPECT_FALSE(std::filesystem::exists(status_path));
  EXPECT_TRUE(other_files().empty());
  const std::string broken = "not a status file\r\n";
  write_status(broken);
  EXPECT_FALSE(history().Load());
  EXPECT_TRUE(history().EnsureSavable());
  EXPECT_EQ(read_status(), broken);
  EXPECT_TRUE(other_files().empty());
  testing::reset_globals();  // the load-failed flag stays for the run
  Globals::Instance().logpath = root::to_wide(folder);
  write_status("1|a.dmp|" + number(recent) + "|0\n");
  EXPECT_TRUE(history().Load());
  EXPECT_TRUE(history().EnsureSavable());
  EXPECT_EQ(read_status(), "1|a.dmp|" + number(recent) + "|0\r\n");  // saved in its own form
  std::filesystem::remove(status_path);
  EXPECT_TRUE(history().EnsureSavable());  // asked once per Load
  EXPECT_FALSE(std::filesystem::exists(status_path));
  EXPECT_FALSE(history().SaveFailed());

  const struct {
    const char* what;
    std::function<void()> prepare;
    std::uint32_t error;
  } failures[] = {
      {"no folder", [&] { Globals::Instance().logpath = root::to_wide(folder + "/missing"); }, 3},
      {"a folder in the file's place", [&] { std::filesystem::create_directories(status_path); }, 5},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.what);
    c.prepare();
    history().Load();
    EXPECT_FALSE(history().EnsureSavable());
    EXPECT_TRUE(history().SaveFailed());
    EXPECT_EQ(history().SaveError(), c.error);
    EXPECT_FALSE(history().EnsureSavable());
    Globals::Instance().logpath = root::to_wide(folder);
  }
}

// With each record saved as it is made, a failed save stops the saving (the run ends) and shows
// until the next Load.
TEST_F(SubmitHistory, SavingEachRecordStopsAtTheFirstFailure) {
  history().SaveEachRecord(true);
  history().Record(1, L"a.dmp", SubmitState::Sent);
  EXPECT_FALSE(history().IsModified());
  EXPECT_EQ(read_status().substr(0, 8), "1|a.dmp|");
  platform::testing::failure_scope scope;
  platform::testing::inject_failure("CreateFileW", 112, 1, "BugReport.status");
  history().Record(1, L"b.dmp", SubmitState::Sent);
  EXPECT_TRUE(history().SaveFailed());
  EXPECT_EQ(history().SaveError(), 112u);
  history().Record(1, L"c.dmp", SubmitState::Sent);  // not saved: the one failure is left
  EXPECT_EQ(read_status().find("b.dmp"), std::string::npos);
  EXPECT_TRUE(history().IsModified());
  EXPECT_TRUE(history().Save());
  history().Load();
  EXPECT_FALSE(history().SaveFailed());
  EXPECT_EQ(history().Records().size(), 3u);
}

}  // namespace
}  // namespace qel::bugreport
