#include "log/line_format.h"

#include <gtest/gtest.h>

#include <string>

#include "log/testing/test_support.h"
#include "platform/windef.h"

namespace qel::log::detail {
namespace {

using test::kSite;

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

const std::string kLinePrefix = "[2024-05-07 09:15:02.117] [info   ] [bug_report ] [ 4312: 9876] [60E748:  42] ";

TEST(LineFormat, TheFileLineOfTheStartMessage) {
  EXPECT_EQ(format_line(record_of(level::info, "BugReport started."), "\r\n"),
            "[2024-05-07 09:15:02.117] [info   ] [bug_report ] [ 4312: 9876] [60E748:  42] BugReport started.\r\n");
  EXPECT_EQ(kLinePrefix.size(), prefix_width);
}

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
    EXPECT_EQ(format_line(record_of(c.level, "m"), "\n").substr(26, 9), c.field);
  }
}

TEST(LineFormat, ATimeThatCannotBeConvertedGivesAnEmptyLine) {
  LogRecord record = record_of(level::info, "m");
  record.time = qel::platform::u64_to_filetime(0x8000000000000000ULL);
  EXPECT_EQ(format_line(record, "\n"), "");
}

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
  const std::string huge(256 * 1024, 'x');
  EXPECT_EQ(
      build_message(std::nullopt, "bug_report", huge),
      std::string(max_message_bytes, 'x') + "... [" + std::to_string(huge.size() - max_message_bytes) + " bytes cut]");
  // A two-byte character across the limit goes whole.
  const std::string split = std::string(max_message_bytes - 1, 'y') + "\xC3\xA9" + "tail";
  EXPECT_EQ(build_message(std::nullopt, "bug_report", split),
            std::string(max_message_bytes - 1, 'y') + "... [6 bytes cut]");
  const std::string exact(max_message_bytes, 'z');
  EXPECT_EQ(build_message(std::nullopt, "bug_report", exact), exact);
}

}  // namespace
}  // namespace qel::log::detail
