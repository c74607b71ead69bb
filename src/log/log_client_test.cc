#include "log/log_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iomanip>
#include <string>

#include "lifetime/at_exit.h"
#include "lifetime/longevities.h"
#include "log/log_module.h"
#include "log/logger.h"
#include "log/private_logger.h"
#include "log/testing/test_support.h"
#include "root/exceptions.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::log {
namespace {

using test::kSite;

// The log module's current logger is a fresh one writing to a file, for one test.
class LogClient : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = detail::AcquireLogModule()->GetLogger();
    logger_->SetLogFile(root::to_wide(path_).c_str(), 1 << 20, level::info);
    detail::AcquireLogModule()->SetLogger(logger_);
  }
  void TearDown() override { detail::AcquireLogModule()->SetLogger(previous_); }

  // The messages of the file's lines (after the 78-character prefix), and the levels.
  std::vector<std::string> messages() const {
    std::vector<std::string> result;
    for (const auto& line : test::file_lines(path_)) result.push_back(line.substr(78));
    return result;
  }
  std::vector<std::string> level_fields() const {
    std::vector<std::string> result;
    for (const auto& line : test::file_lines(path_)) result.push_back(line.substr(26, 9));
    return result;
  }

  std::shared_ptr<ILogger> previous_;
  std::shared_ptr<Logger> logger_ = Logger::Create();
  std::string path_ = qel::test::sandbox_path("client.log");
};

TEST_F(LogClient, StatementsInsertAsTheNarrowStreamDoes) {
  LogStream(GetLogger(), level::info, kSite)
      << "n=" << 42 << ' ' << -7 << ' ' << 4294967295u << ' ' << true << ' ' << std::int64_t{-9000000000} << ' ' << 2.5
      << ' ' << std::hex << 255 << ' ' << std::setw(6) << std::setfill('0') << 17 << ' ' << std::string("s")
      << L" w\u00e9" << std::wstring(L"!");
  EXPECT_EQ(messages(), std::vector<std::string>{"n=42 -7 4294967295 1 -9000000000 2.5 ff 000011 s w\xc3\xa9!"});
}

// A thread reuses one stream for its statements: nothing a statement set carries over.
TEST_F(LogClient, EachStatementStartsWithTheFormattingOfANewStream) {
  LogStream(GetLogger(), level::info, kSite)
      << std::hex << std::showbase << std::uppercase << std::boolalpha << std::setprecision(2) << std::fixed
      << std::left << std::setfill('*') << 255 << ' ' << true << ' ' << 2.5 << ' ' << std::setw(4);
  LogStream(GetLogger(), level::info, kSite)
      << 255 << ' ' << true << ' ' << 2.5 << ' ' << 1.0 / 3 << ' ' << std::setw(4) << 7;
  EXPECT_EQ(messages(), (std::vector<std::string>{"0XFF true 2.50 ", "255 1 2.5 0.333333    7"}));
}

// Logs a statement of its own while it is being inserted.
struct logs_while_inserted {
  std::ostream& write(std::ostream& os) const {
    LogStream(GetLogger(), level::info, kSite) << "inner " << 2;
    return os << "outer";
  }
};
std::ostream& operator<<(std::ostream& os, const logs_while_inserted& value) { return value.write(os); }

TEST_F(LogClient, StatementsMadeWhileAnotherIsBuiltKeepTheirOwnText) {
  {
    LogStream outer(GetLogger(), level::info, kSite);
    outer << "first " << logs_while_inserted{} << ' ' << 1;
    LogStream moved(std::move(outer));
    LogStream(GetLogger(), level::info, kSite) << "between";
    moved << " end";
  }
  LogStream(GetLogger(), level::info, kSite) << "after";
  EXPECT_EQ(messages(), (std::vector<std::string>{"inner 2", "between", "first outer 1 end", "after"}));
}

// A text longer than a kept buffer, then short ones: each line holds exactly its own text.
TEST_F(LogClient, ALongStatementLeavesNothingBehindForTheNext) {
  const std::string long_text(10000, 'x');
  LogStream(GetLogger(), level::info, kSite) << long_text;
  LogStream(GetLogger(), level::info, kSite) << "short";
  LogStream(GetLogger(), level::info, kSite) << "";
  EXPECT_EQ(messages(), (std::vector<std::string>{long_text, "short", ""}));
}

TEST_F(LogClient, WideTextThatCannotBeConvertedLeavesTheRestIntact) {
  const wchar_t broken[] = {L'a', static_cast<wchar_t>(0x110000), L'b', 0};
  NoticeStream(kSite) << "before " << broken << " after";
  const auto lines = messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("before a")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("b after")) << lines[0];
}

TEST_F(LogClient, ExceptionHelpersChooseTheirLevels) {
  try {
    throw exceptions::fatal(5, "broken");
  } catch (const std::exception& e) {
    LogException(kSite, e);
    LogErrorException("ignored", kSite, e);
    LogExceptionWide(kSite, e, L"wide text");
  }
  try {
    throw exceptions::error("plain");
  } catch (const std::exception& e) {
    LogException(kSite, e);
    ErrorStream(kSite) << "with statement" << e;
    LogException(level::notice, kSite, e, "narrow text");
  }
  const std::string more = std::string(9, ' ');  // a continuation line
  const std::vector<std::string> expected_levels = {"[fatal  ]", more,        "[error  ]", more, "[error  ]", more,
                                                    more,        "[error  ]", "[error  ]", more, "[notice ]", more};
  EXPECT_EQ(level_fields(), expected_levels);
  const std::vector<std::string> expected = {
      "Exception: broken", "Code: 0x00000005 (5)", "Exception: broken",    "Code: 0x00000005 (5)",
      "wide text",         "Exception: broken",    "Code: 0x00000005 (5)", "Exception: plain",
      "with statement",    "Exception: plain",     "narrow text",          "Exception: plain"};
  std::vector<std::string> trimmed;
  for (auto line : messages()) trimmed.push_back(line.substr(line.find_first_not_of(' ')));
  EXPECT_EQ(trimmed, expected);
}

TEST_F(LogClient, ADisabledStatementAndAMissingLoggerAreSilent) {
  LogStream(GetLogger(), level::debug, kSite) << "not enabled";
  LogStream(nullptr, level::fatal, kSite) << "no logger";
  LogWide(level::info, kSite, L"enabled");
  EXPECT_EQ(messages(), std::vector<std::string>{"enabled"});
}

TEST_F(LogClient, ConsoleOutputThroughTheHelperNeverThrows) {
  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  SetConsoleOutput(console, level::notice);
  NoticeStream(kSite) << "to the console";
  EXPECT_NO_THROW(SetConsoleOutput(nullptr, 99)) << "a level out of range is refused quietly";
  NoticeStream(kSite) << "still the console";
  SetConsoleOutput(nullptr, level::info);
  NoticeStream(kSite) << "no console any more";
  EXPECT_FALSE(logger_->IsEnabled(level::block));
  std::rewind(console);
  std::string written;
  for (int c; (c = std::fgetc(console)) != EOF;) written.push_back(static_cast<char>(c));
  std::fclose(console);
  EXPECT_NE(written.find("] to the console\n"), std::string::npos) << written;
  EXPECT_NE(written.find("] still the console\n"), std::string::npos) << written;
  EXPECT_EQ(written.find("no console"), std::string::npos) << written;
}

// At exit, code that runs after the log module's owner has gone finds no logger and logs
// nothing, without failing.
// A level counts as possibly taken once any logger of the process took it.
TEST(LogClientLevels, ALevelMayBeEnabledOnlyOnceALoggerTookIt) {
  const std::shared_ptr<Logger> logger = Logger::Create();
  EXPECT_TRUE(MayBeEnabled(level::info)) << "a new logger writes info lines to its file";
  EXPECT_FALSE(MayBeEnabled(level::block));
  logger->SetConsole(nullptr, level::debug);
  EXPECT_FALSE(MayBeEnabled(level::debug)) << "no console, no line";
  logger->SetDebugOutputLevel(level::block);
  EXPECT_TRUE(MayBeEnabled(level::block));
  EXPECT_FALSE(MayBeEnabled(level::debug));
  logger->SetDebugOutputLevel(level::error);
  EXPECT_TRUE(MayBeEnabled(level::block)) << "the mark only goes down";
  logger->SetFileLevel(level::debug);
  EXPECT_TRUE(MayBeEnabled(level::debug));
}

TEST(LogClientDeathTest, GetLoggerIsEmptyAfterTheModuleIsDestroyed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (GetLogger() == nullptr) std::_Exit(2);
        lifetime::create_at_exit_action_node(lifetime::longevity::log_module_owner - 1, [] {
          std::fprintf(stderr,
                       GetLogger() == nullptr ? "after the module: no logger\n" : "after the module: a logger\n");
          ErrorStream(kSite) << "nobody hears this";
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "after the module: no logger");
}

TEST(LogModule, CreatesLoggersAndHandsOutTheCurrentOne) {
  detail::LogModule module;
  auto first = module.GetLogger();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(module.CreateLogger(), first);
  EXPECT_NE(dynamic_cast<PrivateLogger*>(module.CreatePrivateLogger().get()), nullptr);
  auto replacement = Logger::Create();
  module.SetLogger(replacement);
  EXPECT_EQ(module.GetLogger(), replacement);
}

TEST(LogModule, ItsLastWordsGoToItsLogger) {
  const std::string path = qel::test::sandbox_path("module.log");
  auto logger = Logger::Create();
  logger->SetLogFile(root::to_wide(path).c_str(), 1 << 20, level::info);
  {
    detail::LogModule module;
    module.SetLogger(logger);
  }
  logger.reset();
  const auto lines = test::file_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line.substr(26, 24), "[info   ] [log_module ] ");
  EXPECT_TRUE(lines[0].ends_with("] [85DA1B:  31] LogModule is going to be destroyed.")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("] [85DA1B:  32] " + std::string(117, '='))) << lines[1];
}

}  // namespace
}  // namespace qel::log
