/*
 * Drives a Logger through its public calls and compares what arrives at its outputs: the debugger,
 * the log file, the memory list and a console stream. Records made before a file is set wait in a
 * queue, and several tests depend on when that queue is written and how much it holds. Tests that
 * compare whole lines fix the time and identifiers first; the others look only at line endings,
 * counts or error codes. Files are named through the sandbox, wide for the logger and narrow for
 * the reading helpers.
 */
#include "log/logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "expect_error.h"
#include "log/testing/test_support.h"
#include "platform/testing/debug_output.h"
#include "root/exceptions.h"
#include "root/format.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::log {
namespace {

using test::file_lines;
using test::kSite;

// Matches only while a fixed_stamp_scope lives, since the time, 4312 and 9876 come from its stamp.
// The prefix is 78 characters wide, and kIndent has the same width because the further lines of a
// record are indented to the message column.
const std::string kPrefix = "[2024-05-07 09:15:02.117] [info   ] [bug_report ] [ 4312: 9876] [60E748:  42] ";
const std::string kIndent(78, ' ');

std::wstring log_path(const std::string& relative) { return root::to_wide(qel::test::sandbox_path(relative)); }
std::string narrow_path(const std::string& relative) { return qel::test::sandbox_path(relative); }

// Counts how often it is formatted.
struct counted {
  // A pointer, so that the count outlives the temporary that is streamed.
  int* count;
};
std::ostream& operator<<(std::ostream& os, const counted& value) {
  ++*value.count;
  return os << "counted";
}

TEST(Logger, DefaultsSendErrorsToTheDebuggerAndQueueUntilAFileIsSet) {
  // The stamp is taken when a record is made, so the scope has to begin before the first Log call.
  test::fixed_stamp_scope stamp;
  qel::platform::testing::debug_output_capture debugger;
  auto logger = Logger::Create();
  logger->Log(level::error, kSite, std::string_view("first"));
  logger->Log(level::info, kSite, std::string_view("quiet"));
  EXPECT_EQ(debugger.text(), "[2024-05-07 09:15:02.117] [error  ] [bug_report ] [ 4312: 9876] [60E748:  42] first\n");

  logger->SetLogFile(log_path("logs/BugReport.log").c_str(), 4'000'000, level::info);
  // An empty result also shows that the file is already there: file_lines throws unless the
  // content starts with the byte-order mark.
  EXPECT_TRUE(file_lines(narrow_path("logs/BugReport.log")).empty()) << "queued records wait for the next one";
  EXPECT_EQ(logger->GetFilePath(), log_path("logs/BugReport.log"));
  logger->Log(level::info, kSite, std::string_view("second"));
  const auto lines = file_lines(narrow_path("logs/BugReport.log"));
  // The call for "second" writes the two waiting records first, in their order. "first" is among
  // them although the debugger already received it.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[2024-05-07 09:15:02.117] [error  ] [bug_report ] [ 4312: 9876] [60E748:  42] first");
  EXPECT_EQ(lines[1], kPrefix + "quiet");
  EXPECT_EQ(lines[2], kPrefix + "second");
}

TEST(Logger, TheExportedObjectQueryIsNotSupported) {
  const std::shared_ptr<mi::IExportable> logger = Logger::Create();
  EXPECT_EQ(qel::test::error_of([&] { logger->Query(); }).code(), 120);
}

TEST(Logger, ADisabledStatementFormatsNothing) {
  auto logger = Logger::Create();
  int count = 0;
  // The operands are still evaluated, but a stream for a disabled level never passes them to
  // operator<<, so the count stays 0.
  logger->MakeStream(level::debug, kSite) << counted{&count} << 1 << "text";
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(logger->IsEnabled(level::block));
  logger->MakeStream(level::error, kSite) << counted{&count};
  EXPECT_EQ(count, 1);
}

TEST(Logger, TheNewest1024RecordsWaitForTheFile) {
  auto logger = Logger::Create();
  for (int i = 0; i < 1100; ++i) logger->Log(level::info, kSite, std::string_view(root::format("r{}", i)));
  logger->SetLogFile(log_path("q.log").c_str(), 1 << 30, level::info);
  logger->Log(level::info, kSite, std::string_view("last"));
  const auto lines = file_lines(narrow_path("q.log"));
  ASSERT_EQ(lines.size(), 1025u);
  EXPECT_TRUE(lines.front().ends_with("] r76"));
  EXPECT_TRUE(lines[1022].ends_with("] r1098"));
  EXPECT_TRUE(lines[1023].ends_with("] r1099"));
  EXPECT_TRUE(lines.back().ends_with("] last"));
}

TEST(Logger, TheMemoryListKeepsTheNewestUpToItsLimit) {
  test::fixed_stamp_scope stamp;
  auto logger = Logger::Create();
  logger->SetMemoryLog(level::debug, 3);
  logger->Log(level::info, kSite, std::string_view("before the file"));
  EXPECT_TRUE(logger->GetMemoryRecords().empty()) << "the memory list is a file sink";
  logger->SetLogFile(log_path("m.log").c_str(), 1 << 30, level::info);
  for (int i = 0; i < 5; ++i) logger->Log(level::warning, kSite, std::string_view(root::format("m{}", i)));
  const auto rows = logger->GetMemoryRecords();
  // With a limit of 3, m0 and m1 have made way for m2, m3 and m4, and the rows run from oldest to
  // newest. The cells hold bare values, without the padding that the file's columns have.
  ASSERT_EQ(rows.size(), 3u);
  const std::vector<std::wstring> expected = {L"2024-05-07 09:15:02.117", L"warning", L"bug_report", L"4312", L"9876",
                                              L"m2"};
  EXPECT_EQ(rows[0], expected);
  EXPECT_EQ(rows[2][5], L"m4");
}

TEST(Logger, LevelsOutOfRangeAre87) {
  auto logger = Logger::Create();
  const std::wstring path = log_path("bad.log");
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"memory 10", [&] { logger->SetMemoryLog(10, 1); }},
      {"debugger -1", [&] { logger->SetDebugOutputLevel(-1); }},
      {"file 10", [&] { logger->SetFileLevel(10); }},
      {"flush 10", [&] { logger->SetFlushLevel(10); }},
      {"console 10", [&] { logger->SetConsole(stderr, 10); }},
      {"log file level 9", [&] { logger->SetLogFile(path.c_str(), 1, 9); }},
      {"null path", [&] { logger->SetLogFile(nullptr, 1, 2); }},
      {"negative limit", [&] { logger->SetLogFile(path.c_str(), -1, 2); }},
  };
  // One logger serves all the cases; the trace names the one that failed, since the code 87 is the
  // same for each.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qel::test::error_of(c.call).code(), 87);
  }
  // 9 is valid here, unlike for SetLogFile, and turns the file output off. That disables info even
  // though no file was set, so the file level also decides what is queued.
  EXPECT_NO_THROW(logger->SetFileLevel(9));
  EXPECT_FALSE(logger->IsEnabled(level::info));
}

TEST(Logger, ALogFileThatCannotBeOpenedOnlyReachesTheDebugger) {
  qel::platform::testing::debug_output_capture debugger;
  // A plain file where the path needs a folder makes the opening fail.
  qel::test::write_file(narrow_path("plain"), "a file, not a folder");
  auto logger = Logger::Create();
  EXPECT_NO_THROW(logger->SetLogFile(log_path("plain/x.log").c_str(), 100, level::info));
  // The check stops at ".tmp.", so it does not depend on the rest of the temporary file's name.
  EXPECT_NE(debugger.text().find("Failed to create new log file '" + narrow_path("plain/x.log") + ".tmp."),
            std::string::npos)
      << debugger.text();
  EXPECT_EQ(logger->GetFilePath(), L"");
}

// With a console, the refusal is one line there too: the file's full path and the system's text.
TEST(Logger, ALogFileThatCannotBeOpenedIsSaidOnTheConsole) {
  qel::platform::testing::debug_output_capture debugger;
  qel::test::write_file(narrow_path("plain"), "a file, not a folder");
  auto logger = Logger::Create();
  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  logger->SetConsole(console, level::info);
  logger->SetLogFile(log_path("plain/sub/x.log").c_str(), 100, level::info);
  // Detaches the stream before the test reads and closes it, because the logger lives on until the
  // end of the test.
  logger->SetConsole(nullptr, level::info);
  std::rewind(console);
  char text[512] = {};
  const std::size_t got = std::fread(text, 1, sizeof text - 1, console);
  std::fclose(console);
  // Comparing all that was read shows that the refusal is the only thing written to the console.
  EXPECT_EQ(std::string(text, got), "The log file '" + narrow_path("plain/sub/x.log") +
                                        "' could not be opened: The system cannot find the path specified. (3)\n");
}

TEST(Logger, AnAttachedExceptionEndsTheStatementAsOneRecord) {
  test::fixed_stamp_scope stamp;
  auto logger = Logger::Create();
  logger->SetLogFile(log_path("e.log").c_str(), 1 << 30, level::info);
  try {
    try {
      throw exceptions::error(5, "inner failure");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (const std::exception& e) {
    // The record is written when the temporary stream ends with the statement. The nested
    // exception adds a line of its own below the outer one.
    logger->MakeStream(level::info, kSite) << "T" << e;
  }
  try {
    throw exceptions::error(5, "M");
  } catch (const std::exception& e) {
    // With an empty text no line break comes first, so "Exception: M" stands directly behind the
    // prefix.
    logger->LogException(level::info, kSite, e, std::string_view());
  }
  const auto lines = file_lines(narrow_path("e.log"));
  // The first record takes four lines and the second two. Only exceptions::error adds a "Code:"
  // line, in hex and decimal; the std::runtime_error has none.
  const std::vector<std::string> expected = {kPrefix + "T", kIndent + "Exception: outer",
                                             kIndent + "Exception: inner failure", kIndent + "Code: 0x00000005 (5)",
                                             kPrefix + "Exception: M", kIndent + "Code: 0x00000005 (5)"};
  EXPECT_EQ(lines, expected);
}

TEST(Logger, TheConsoleGetsLinesEndedByLineFeed) {
  test::fixed_stamp_scope stamp;
  auto logger = Logger::Create();
  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  logger->SetConsole(console, level::notice);
  logger->Log(level::info, kSite, std::string_view("not shown"));
  logger->Log(level::notice, kSite, std::wstring_view(L"shown \u00e9"));
  // A stream that was written to must be repositioned before it can be read.
  std::rewind(console);
  char buffer[256] = {};
  const std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, console);
  std::fclose(console);
  EXPECT_EQ(std::string(buffer, got),
            "[2024-05-07 09:15:02.117] [notice ] [bug_report ] [ 4312: 9876] [60E748:  42] shown \xc3\xa9\n");
}

TEST(LoggerConcurrency, TheWriterThreadDrainsEverythingQueuedBeforeItStops) {
  {
    // This is the only owner, so the closing brace destroys the logger, which must write what is
    // still queued. Reading the file inside the block could find fewer than 500 lines.
    auto logger = Logger::Create();
    logger->SetLogFile(log_path("async.log").c_str(), 1 << 30, level::info);
    logger->StartAsyncWriter();
    for (int i = 0; i < 500; ++i) logger->Log(level::info, kSite, std::string_view(root::format("a{}", i)));
  }
  const auto lines = file_lines(narrow_path("async.log"));
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_TRUE(lines.back().ends_with("] a499"));
}

}  // namespace
}  // namespace qel::log
