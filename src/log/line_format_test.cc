/*
 * Checks the exact text of log lines and record messages. Records come from a helper with a fixed
 * time, site and ids, so the expected lines can be written out as literals. One test compares the
 * hand-written prefix with fmt's output at the limits of its fields; the others cover continuation
 * lines, level names, text beyond ASCII, unconvertible times, context trimming and the size limit.
 */
#include "log/line_format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "log/testing/test_support.h"
#include "platform/timezoneapi.h"
#include "platform/windef.h"

namespace qel::log::detail {
namespace {

using test::kSite;

// Both ids have four digits, one fewer than their columns, so the padding shows in the expected
// lines.
LogRecord record_of(Level level, std::string message) {
  LogRecord record;
  record.level = level;
  record.site = kSite;
  record.message = std::move(message);
  record.time = qel::platform::u64_to_filetime(test::kFixedTime);
  record.process_id = 4312;
  record.thread_id = 9876;
  return record;
}

// The prefix of a record_of record at level info; another level changes the second field.
const std::string kLinePrefix = "[2024-05-07 09:15:02.117] [info   ] [bug_report ] [ 4312: 9876] [60E748:  42] ";

TEST(LineFormat, TheFileLineOfTheStartMessage) {
  EXPECT_EQ(format_line(record_of(level::info, "BugReport started."), "\r\n"),
            "[2024-05-07 09:15:02.117] [info   ] [bug_report ] [ 4312: 9876] [60E748:  42] BugReport started.\r\n");
  // Ties the constant to a real prefix. Continuation lines are indented by prefix_width, so a
  // change to a field's width must change the constant too.
  EXPECT_EQ(kLinePrefix.size(), prefix_width);
}

// Empty lines vanish wherever they stand, and only a line after the first written one is indented.
// A message without any text still gives the prefix and one line end, so that no record
// disappears.
TEST(LineFormat, MessagesOfSeveralLines) {
  const std::string indent(78, ' ');
  struct message_case {
    const char* message;
    std::string expected;
  } cases[] = {
      {"a\nb", kLinePrefix + "a\r\n" + indent + "b\r\n"},
      {"\n\nx", kLinePrefix + "x\r\n"},
      {"a\n\n\nb\n", kLinePrefix + "a\r\n" + indent + "b\r\n"},
      {"", kLinePrefix + "\r\n"},
      {"\n\n", kLinePrefix + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(format_line(record_of(level::info, c.message), "\r\n"), c.expected);
  }
}

TEST(LineFormat, LevelNamesAndTheEmptyNameOfOtherNumbers) {
  const struct {
    Level level;
    const char* field;
  } cases[] = {{0, "[debug  ]"}, {1, "[block  ]"}, {2, "[info   ]"},  {3, "[fnction]"},
               {4, "[notice ]"}, {5, "[warning]"}, {6, "[thread ]"},  {7, "[error  ]"},
               {8, "[fatal  ]"}, {9, "[       ]"}, {-1, "[       ]"}, {100, "[       ]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // The time field and its blank take 26 characters, and the level field with its brackets takes
    // the next 9.
    EXPECT_EQ(format_line(record_of(c.level, "m"), "\n").substr(26, 9), c.field);
  }
}

// The prefix is written by hand; fmt with the format the line is documented by is the oracle.
TEST(LineFormat, ThePrefixMatchesTheDocumentedFormatAtTheEdgesOfEveryField) {
  // The rows go from an ordinary record to zeros, which show the fill, then to the largest time
  // that converts, with a five-digit year, and to numbers wider than their columns, which must be
  // written whole and push the rest to the right. "twelve_chars" loses its last letter in
  // make_site, levels 9 and -7 have no name, and the last row has an empty module name and blanks
  // in its tag.
  const struct {
    unsigned long long time;
    Level level;
    LogSite site;
    std::uint32_t process_id;
    std::uint32_t thread_id;
  } cases[] = {
      {test::kFixedTime, level::info, kSite, 4312, 9876},
      {0, level::debug, make_site("m", "00000000", 0), 0, 0},
      {0x7FFFFFFFFFFFFFFFULL, level::fatal, make_site("eleven_char", "ABCDEFGH", 9999), 99999, 100000},
      {0x7FFFFFFFFFFFFFFFULL - 1, 9, make_site("twelve_chars", "12345678", 10000), 4294967295U, 4294967295U},
      {133595469029990000ULL, -7, make_site("", "a b c de", 4294967295U), 1, 12345},
  };
  for (const auto& c : cases) {
    LogRecord record = record_of(c.level, "text");
    record.time = qel::platform::u64_to_filetime(c.time);
    record.site = c.site;
    record.process_id = c.process_id;
    record.thread_id = c.thread_id;
    qel::platform::SYSTEMTIME st{};
    ASSERT_TRUE(qel::platform::FileTimeToSystemTime(&record.time, &st));
    // The tag has no terminator, so its view needs the explicit length of 6.
    const std::string expected = fmt::format(
        "[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}] [{:7}] [{:11}] [{:5}:{:5}] [{:6}:{:4}] text\r\n", st.wYear,
        st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, level_name(c.level),
        c.site.module_name(), c.process_id, c.thread_id, std::string_view(c.site.tag, 6), c.site.line);
    SCOPED_TRACE(expected);
    EXPECT_EQ(format_line(record, "\r\n"), expected);
    // Text already in the buffer must survive, since callers may gather several lines in one
    // string.
    std::string appended = "kept";
    append_line(appended, record, "\r\n");
    EXPECT_EQ(appended, "kept" + expected);
  }
}

// Padding counts characters, not bytes, for a module name beyond ASCII.
TEST(LineFormat, AModuleNameBeyondAsciiIsPaddedByCharacters) {
  LogRecord record = record_of(level::info, "m");
  // Six characters in seven bytes: the field of 11 gets five blanks, where counting bytes would
  // give four. A byte beyond ASCII also sends the prefix through fmt instead of the hand-written
  // path.
  record.site = make_site("modul\xC3\xA9", "60E7489C", 42);
  EXPECT_EQ(format_line(record, "\n"),
            "[2024-05-07 09:15:02.117] [info   ] [modul\xC3\xA9     ] [ 4312: 9876] [60E748:  42] m\n");
}

TEST(LineFormat, ATimeThatCannotBeConvertedGivesAnEmptyLine) {
  LogRecord record = record_of(level::info, "m");
  // One past the largest time that converts. append_line returns before it writes anything, so not
  // even a line end appears.
  record.time = qel::platform::u64_to_filetime(0x8000000000000000ULL);
  EXPECT_EQ(format_line(record, "\n"), "");
}

// Only a last part after "::" is compared with the module name. "PackageType_2::bug_report" is cut
// at its separator, while "bug_report" alone has no separator and stays, as does the same name in
// the middle of a context.
TEST(BuildMessage, ContextInBracesWithoutTheModuleItRepeats) {
  const struct {
    std::optional<std::string_view> context;
    const char* text;
    const char* expected;
  } cases[] = {
      {std::nullopt, "a\r\nb", "a\nb"},
      {"PackageType_0", "T", "{PackageType_0} T"},
      {"PackageType_2::bug_report", "T", "{PackageType_2} T"},
      {"PackageType_2::settings", "T", "{PackageType_2::settings} T"},
      {"bug_report", "T", "{bug_report} T"},
      {"a::bug_report::b", "T", "{a::bug_report::b} T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(build_message(c.context, "bug_report", c.text), c.expected);
  }
}

TEST(BuildMessage, LongTextsAreCutWithAMarkAtACharacterBoundary) {
  // 262144 bytes against a limit of 65536, so the mark reports 196608 bytes cut.
  const std::string huge(256 * 1024, 'x');
  EXPECT_EQ(
      build_message(std::nullopt, "bug_report", huge),
      std::string(max_message_bytes, 'x') + "... [" + std::to_string(huge.size() - max_message_bytes) + " bytes cut]");
  // A two-byte character across the limit goes whole.
  const std::string split = std::string(max_message_bytes - 1, 'y') + "\xC3\xA9" + "tail";
  // The text has 65535 + 2 + 4 = 65541 bytes. The byte at the limit is the second half of the
  // character, so the cut steps back to 65535 and the mark counts 6 bytes, the whole character and
  // "tail".
  EXPECT_EQ(build_message(std::nullopt, "bug_report", split),
            std::string(max_message_bytes - 1, 'y') + "... [6 bytes cut]");
  // A text of exactly the limit is kept whole and gets no mark.
  const std::string exact(max_message_bytes, 'z');
  EXPECT_EQ(build_message(std::nullopt, "bug_report", exact), exact);
}

}  // namespace
}  // namespace qel::log::detail
