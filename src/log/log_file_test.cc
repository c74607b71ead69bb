#include "log/log_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "expect_error.h"
#include "log/logger.h"
#include "log/testing/test_support.h"
#include "platform/testing/debug_output.h"
#include "platform/testing/fault_injection.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::log {
namespace {

using qel::platform::testing::failure_scope;
using qel::platform::testing::inject_failure;
using qel::test::read_file;
using qel::test::sandbox_path;
using qel::test::write_file;
using test::file_lines;
using test::kSite;

const std::string kMark = "\xEF\xBB\xBF";

std::wstring wide(const std::string& path) { return root::to_wide(path); }

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A logger on <folder>/<name> with a small size limit, and numbered lines.
struct small_log {
  explicit small_log(const std::string& name, std::int64_t limit = 400) : path(sandbox_path("logs/" + name)) {
    logger->SetLogFile(wide(path).c_str(), limit, level::info);
  }
  void write(int count) {
    for (int i = 0; i < count; ++i) logger->Log(level::info, kSite, std::string_view("line " + std::to_string(next++)));
  }
  std::shared_ptr<Logger> logger = Logger::Create();
  std::string path;
  int next = 0;
};

// "line N" of every line of the files, in order.
std::vector<std::string> numbers_in(const std::vector<std::string>& paths) {
  std::vector<std::string> numbers;
  for (const auto& path : paths)
    for (const auto& line : file_lines(path)) {
      const std::size_t prefix_end = line.rfind("] ");
      numbers.push_back(prefix_end == std::string::npos ? line : line.substr(prefix_end + 2));
    }
  return numbers;
}

TEST(LogFile, AMissingFolderIsCreatedAndTheNewFileStartsWithTheMark) {
  const std::string path = sandbox_path("a/b/c/x.log");
  detail::shared_file file = detail::open_log_file(wide(path), false);
  ASSERT_TRUE(file && file->valid());
  EXPECT_EQ(read_file(path), kMark);
  EXPECT_EQ(names_in(sandbox_path("a/b/c")), std::vector<std::string>{"x.log"}) << "no temporary file is left";
}

TEST(LogFile, AFileWithoutTheMarkIsRotatedToItsOldName) {
  for (const std::string content : {"", "old text\r\n"}) {
    SCOPED_TRACE(content);
    const std::string path = write_file(sandbox_path("nomark/x.log"), content);
    detail::open_log_file(wide(path), false);
    EXPECT_EQ(read_file(path), kMark);
    EXPECT_EQ(read_file(path + ".old"), content);
  }
}

TEST(LogFile, AFileWithTheMarkIsAppendedTo) {
  const std::string path = write_file(sandbox_path("x.log"), kMark + "kept\r\n");
  test::fixed_stamp_scope stamp;
  small_log log("../x.log", 1 << 20);
  log.write(1);
  EXPECT_EQ(file_lines(path), (std::vector<std::string>{
                                  "kept", "[2024-05-07 09:15:02.117] [info   ] [bug_report ] [ 4312: 9876] [60E748:  42] line 0"}));
}

TEST(LogFile, ALogFileWithASecondLinkIsRefused) {
  const std::string path = write_file(sandbox_path("linked.log"), kMark);
  ASSERT_EQ(::link(path.c_str(), sandbox_path("elsewhere").c_str()), 0);
  EXPECT_EQ(qel::test::error_of([&] { detail::open_log_file(wide(path), false); }).code(), 1609);

  qel::platform::testing::debug_output_capture debugger;
  auto logger = Logger::Create();
  logger->SetLogFile(wide(path).c_str(), 100, level::info);
  EXPECT_EQ(logger->GetFilePath(), L"");
  EXPECT_EQ(read_file(path), kMark);
  EXPECT_NE(debugger.text().find("Refused log file '" + path + "'"), std::string::npos) << debugger.text();
  EXPECT_NE(debugger.text().find("(1609)"), std::string::npos) << debugger.text();
}

TEST(LogFile, ASymbolicLinkInPlaceOfTheLogIsRefused) {
  const std::string target = write_file(sandbox_path("target"), kMark);
  ASSERT_EQ(::symlink(target.c_str(), sandbox_path("sym.log").c_str()), 0);
  EXPECT_EQ(qel::test::error_of([&] { detail::open_log_file(wide(sandbox_path("sym.log")), false); }).code(), 1609);
}

TEST(LogFile, RotationAtTheSizeLimitKeepsThePreviousContentUnderTheOldName) {
  write_file(sandbox_path("logs/r.log.old"), "an older rotation");
  small_log log("r.log");
  log.write(4);  // 4 lines of 87 bytes: under 400
  EXPECT_EQ(names_in(sandbox_path("logs")), (std::vector<std::string>{"r.log", "r.log.old"}));
  log.write(3);  // the fifth line finds the file at its limit
  EXPECT_EQ(names_in(sandbox_path("logs")), (std::vector<std::string>{"r.log", "r.log.old"}));
  EXPECT_EQ(file_lines(log.path + ".old").size(), 5u);
  EXPECT_EQ(file_lines(log.path).size(), 2u);
  const std::vector<std::string> expected = {"line 0", "line 1", "line 2", "line 3", "line 4", "line 5", "line 6"};
  EXPECT_EQ(numbers_in({log.path + ".old", log.path}), expected);
}

TEST(LogFile, ANameEndingInUpperCaseLogIsNeverRotated) {
  small_log log("R.LOG");
  log.write(20);
  EXPECT_EQ(names_in(sandbox_path("logs")), std::vector<std::string>{"R.LOG"});
  EXPECT_EQ(file_lines(log.path).size(), 20u);
}

TEST(LogFile, AHeldOldFileIsMovedAsideAndDeleted) {
  failure_scope scope;
  write_file(sandbox_path("logs/h.log.old"), "held by another process");
  small_log log("h.log");
  log.write(5);
  // The rename of the rotated file to the old name fails once, as for an old file held open.
  inject_failure("NtSetInformationFile", qel::platform::ERROR_SHARING_VIOLATION, 1, ".to_rotate.");
  log.write(1);
  EXPECT_EQ(names_in(sandbox_path("logs")), (std::vector<std::string>{"h.log", "h.log.old"}));
  EXPECT_EQ(numbers_in({log.path + ".old", log.path}),
            (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4", "line 5"}));
}

TEST(LogFile, WhenTheOldNameCannotBeFreedTheRotatedContentIsDiscarded) {
  const struct {
    const char* name;
    const char* function;
    int times;
    const char* subject;
    bool deleted_at_restart;
  } cases[] = {
      {"old file cannot be opened", "CreateFileW", 1, "d.log.old", false},
      {"old name stays taken", "NtSetInformationFile", 1, ".to_rotate.", false},
      {"rotated file cannot be marked either", "NtSetInformationFile", 2, ".to_rotate.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    failure_scope scope;
    std::filesystem::remove_all(sandbox_path("logs"));
    write_file(sandbox_path("logs/d.log.old"), "old");
    {
      small_log log("d.log");
      log.write(5);
      // The first rename to the old name fails, as when another process holds the old file.
      inject_failure("NtSetInformationFile", qel::platform::ERROR_SHARING_VIOLATION, 1, ".to_rotate.");
      inject_failure(c.function, qel::platform::ERROR_SHARING_VIOLATION, c.times, c.subject);
      log.write(1);
      EXPECT_EQ(numbers_in({log.path}), std::vector<std::string>{"line 5"});
    }
    if (c.deleted_at_restart) {
      ::setenv("QEL_BOOT_ID", "after-a-restart", 1);
      qel::platform::RunPendingFileOperations();
      ::unsetenv("QEL_BOOT_ID");
    }
    const auto names = names_in(sandbox_path("logs"));
    EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.find(".to_") != n.npos; }))
        << "the rotated file goes with its last handle: " << ::testing::PrintToString(names);
  }
}

// Mended: another process creates the log between our open and our rename; the existing log
// is opened again instead of logging into the temporary file that is deleted.
TEST(LogFile, ALogCreatedMeanwhileIsOpenedAgain) {
  failure_scope scope;
  const std::string path = write_file(sandbox_path("race/x.log"), kMark + "theirs\r\n");
  inject_failure("CreateFileW", qel::platform::ERROR_FILE_NOT_FOUND, 1, path);
  small_log log("../race/x.log", 1 << 20);
  log.write(1);
  EXPECT_EQ(numbers_in({path}), (std::vector<std::string>{"theirs", "line 0"}));
  EXPECT_EQ(names_in(sandbox_path("race")), std::vector<std::string>{"x.log"});
}

TEST(LogFileNames, TemporaryRotationAndDeletionNames) {
  EXPECT_EQ(detail::temporary_name(L"/l/a.log", 0x0123456789ABCDEFULL, 0x1122334455667788ULL),
            L"/l/a.log.tmp.89abcdef-4567-4123-8877-665544332211");
  // Inputs where every bit of the version and variant masks shows.
  EXPECT_EQ(detail::temporary_name(L"a.log", ~0ULL, ~0ULL), L"a.log.tmp.ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(detail::temporary_name(L"a.log", 0, 0), L"a.log.tmp.00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(detail::marked_name(L"BugReport.log", L"to_rotate", 0xab), L"BugReport.log.to_rotate.00000000000000ab");
  EXPECT_EQ(detail::marked_name(L"BugReport.log", L"to_delete", ~0ULL), L"BugReport.log.to_delete.ffffffffffffffff");
}

TEST(LogFileNames, TheNativeCallsAreFoundInNtdllOnly) {
  EXPECT_NE(detail::get_ntdll_function("NtQueryInformationFile"), nullptr);
  const auto e = qel::test::error_of([] { detail::get_ntdll_function("NtNoSuchFunction"); });
  EXPECT_EQ(e.code(), 127);
  EXPECT_STREQ(e.what(), "GetProcAddress (NtNoSuchFunction)");
}

}  // namespace
}  // namespace qel::log
