/*
 * Runs ParseCommandLine on argument lists and checks three results: the return value, the fields
 * of the process-wide Globals instance, and the messages logged under bug_report. Since parsing
 * writes into that one shared object, the fixture resets it around each test, and tests that loop
 * over parses reset it again for each row. Rows that check messages also open their own log
 * capture. The last two tests look past the parser: one reads the settings store paths after
 * --configpath, the other checks FormatPrintf by itself.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/format_printf.h"
#include "app/globals.h"
#include "deadline.h"
#include "log/testing/log_capture.h"
#include "settings/settings_config.h"

namespace qel::bugreport {
namespace {

// Parses the arguments after the program name with a fresh Globals.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_globals(); }
  // Later tests in the same process that read Globals without this fixture then find defaults too.
  void TearDown() override { testing::reset_globals(); }

  // The program name goes in before any pointer is taken, because an insert can move the strings
  // and leave earlier c_str() pointers dangling. The by-value parameter keeps the strings alive
  // until the parse returns. No null pointer ends argv; the count alone bounds it.
  bool parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "bugreport");
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  }
  Globals& globals() { return Globals::Instance(); }

  // As a member it exists before SetUp runs, so it is in place for whatever the test body logs.
  log::test::log_capture log_;
};

TEST_F(CommandLine, EveryOptionReachesItsField) {
  ASSERT_TRUE(parse({"--send", "logs|report", "--product", "15", "--path", "/d/one/", "/d/two", "--logpath", "/l/",
                     "--programpath", "/p/", "--configpath", "/c/", "--filter", "*.dmp", "--hash", "--no-recurse",
                     "--contentfilter", "needle", "--keep", "--version", "9.8.7.6", "--guid", "ab-12", "--fraction",
                     "4", "--silent", "--force"}));
  const Globals& g = globals();
  EXPECT_EQ(g.send, (std::vector<PackageType>{PackageType::Logs, PackageType::Report}));
  EXPECT_EQ(g.product, 15);
  // One --path takes both values, and the trailing separator of "/d/one/" is dropped.
  EXPECT_EQ(g.path, (std::vector<std::wstring>{L"/d/one", L"/d/two"}));
  EXPECT_EQ(g.logpath, L"/l");
  EXPECT_EQ(g.programpath, L"/p");
  // Unlike the other folders, configpath keeps its trailing separator in the field, while the
  // notice expected below shows it as "/c".
  EXPECT_EQ(g.configpath, L"/c/");
  EXPECT_EQ(g.filter, L"*.dmp");
  EXPECT_EQ(g.contentfilter, "needle");
  EXPECT_EQ(g.version, "9.8.7.6");
  EXPECT_EQ(g.guid, L"ab-12");
  EXPECT_EQ(g.fraction, 4);
  EXPECT_TRUE(g.hash && g.noRecurse && g.keep && g.silent && g.force);
  EXPECT_FALSE(g.debug || g.sent);
  // Parsing leaves these two alone: HardwareId() and CompleteFromInstallation() fill them later if
  // they are empty.
  EXPECT_TRUE(g.hardwareId.empty() && g.datapath.empty());

  // The order is fixed and does not follow the command line: --no-recurse was given before
  // --contentfilter but is reported near the end. Package types are logged as numbers, here 1 for
  // Logs and 2 for Report.
  const std::vector<std::string> expected = {
      " - valid package type found in [send]: 1", " - valid package type found in [send]: 2",
      " - setting [product] to 15",               " - setting [path] to /d/one",
      " - setting [path] to /d/two",              " - setting [logpath] to /l",
      " - setting [programpath] to /p",           " - setting [configpath] to /c",
      " - setting [filter] to *.dmp",             " - setting [contentfilter] to needle",
      " - setting [hash]",                        " - setting [version] to 9.8.7.6",
      " - setting [guid] to ab-12",               " - setting [fraction] to 4",
      " - setting [no-recurse] to 1",             " - setting [force] to 1",
      " - setting [silent]",                      " - setting [keep]"};
  // Comparing the whole list makes an extra, missing or reordered notice fail, so a new option
  // that logs a notice by default must be added here.
  EXPECT_EQ(log_.messages("notice", "bug_report"), expected);
}

TEST_F(CommandLine, NoOptionsMeansDumpsAndNothingElse) {
  ASSERT_TRUE(parse({}));
  EXPECT_EQ(globals().send, std::vector<PackageType>{PackageType::Dumps});
  // -1 means "not given": CompleteFromInstallation() asks the settings for the product only at
  // that value, and GetReportingFraction() returns a stored fraction only from 0 up.
  EXPECT_EQ(globals().product, -1);
  EXPECT_EQ(globals().fraction, -1);
  EXPECT_TRUE(globals().path.empty());
}

TEST_F(CommandLine, NonAsciiValuesArriveAsUnicode) {
  ASSERT_TRUE(parse({"--path", "/d/d\xC3\xA9j\xC3\xA0", "--contentfilter", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(globals().path, std::vector<std::wstring>{L"/d/d\u00e9j\u00e0"});
  // The content filter stays as UTF-8 bytes, because ContentContains() compares bytes, while paths
  // become wide text.
  EXPECT_EQ(globals().contentfilter, "\xC3\xA9t\xC3\xA9");
}

// Each value is spelt one way: trailing and repeated separators, "." and ".." go by text.
TEST_F(CommandLine, PathRepeatsAndIsSpeltOneWay) {
  ASSERT_TRUE(parse({"--path", "C:\\dumps\\", "--path", "/var/dumps/", "--path", "x//", "--path", "/var//dumps/.",
                     "--path", "/var/log/../dumps", "--path", "./x/"}));
  // Order and duplicates are kept: three of the six spellings end as /var/dumps and two as x, and
  // none is merged.
  EXPECT_EQ(globals().path,
            (std::vector<std::wstring>{L"C:\\dumps", L"/var/dumps", L"x", L"/var/dumps", L"/var/dumps", L"x"}));
}

// Items are taken from left to right up to the first invalid one, and the command line is accepted
// if at least one type was found before it. "logs|bogus|dumps" thus gives only Logs plus an error.
// An empty item counts as invalid at the front or in the middle, but "dumps|" passes without an
// error.
TEST_F(CommandLine, SendSplitting) {
  struct Case {
    const char* send;
    bool accepted;
    std::vector<PackageType> types;
    bool invalid_logged;
  } cases[] = {
      {"dumps", true, {PackageType::Dumps}, false},
      {"submits|perftrace", true, {PackageType::Submits, PackageType::PerfTrace}, false},
      {"logs|bogus|dumps", true, {PackageType::Logs}, true},
      {"dumps|", true, {PackageType::Dumps}, false},
      {"logs|logs", true, {PackageType::Logs, PackageType::Logs}, false},
      {"dumps||logs", true, {PackageType::Dumps}, true},
      {"Dumps", false, {}, true},
      {"|dumps", false, {}, true},
      {"", false, {}, true},
      {"|", false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.send);
    testing::reset_globals();
    // A capture for each row keeps an error from an earlier row from satisfying contains() in a
    // later one.
    log::test::log_capture log;
    EXPECT_EQ(parse({"--send", c.send}), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(globals().send, c.types);
    }
    EXPECT_EQ(log.contains("error", "Invalid parameter specified with --send"), c.invalid_logged);
    EXPECT_EQ(log.contains("error", "--send does not contain a valid package type"), !c.accepted);
  }
}

// Values from 1 up lose their decimals (2.9 gives 2), and values between 0 and 1 are inverted
// first: 0.3 gives 3.33, so 3. Zero and negatives give 0. Results too large for 32 bits stop at
// 2147483647, which also covers 1e-300, whose inverse is 1e300.
TEST_F(CommandLine, FractionBecomesAWholeDivisor) {
  const std::pair<const char*, std::int32_t> cases[] = {
      {"10", 10},          {"1", 1},           {"0.25", 4},     {"0.3", 3},          {"2.9", 2},
      {"0.5", 2},          {"0", 0},           {"-1", 0},       {"-0.5", 0},         {"1e300", 2147483647},
      {"1e-300", 2147483647}, {"inf", 2147483647}, {"-inf", 0}, {"2147483647.9", 2147483647},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    testing::reset_globals();
    ASSERT_TRUE(parse({"--fraction", text}));
    EXPECT_EQ(globals().fraction, expected);
  }
}

// Each refusal must log exactly one error, made of a fixed lead-in and the reason. The --filter
// row expects the same text that ParseDeletePatterns() throws for a second '*'.
TEST_F(CommandLine, BadCommandLinesAreRefusedWithTheLibrarysReason) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "unrecognised option '--bogus'"},
      {{"--product", "abc"}, "the argument ('abc') for option '--product' is invalid"},
      {{"--product"}, "the required argument for option '--product' is missing"},
      {{"--fraction", "nan"}, "the argument for option '--fraction' is not a number"},
      {{"--fraction", "x"}, "the argument ('x') for option '--fraction' is invalid"},
      {{"--midex", "abc"}, "unrecognised option '--midex'"},
      {{"--debug"}, "unrecognised option '--debug'"},
      {{"--filter", "*.log;a*b*c"}, "Invalid wildcard: a*b*c. '*' can be specified only once."},
  };
  for (const auto& [arguments, reason] : cases) {
    SCOPED_TRACE(arguments.front());
    testing::reset_globals();
    log::test::log_capture log;
    EXPECT_FALSE(parse(arguments));
    EXPECT_EQ(log.messages("error", "bug_report"),
              std::vector<std::string>{"Error: Argument parsing failed with " + reason});
    // A refused value must not reach the field, which matters most for the "nan" row, where the
    // text does parse as a floating-point number.
    EXPECT_EQ(globals().fraction, -1);
  }
}

// Placeholders of the option library's messages in the user's text are taken literally; each
// case runs in a child process, since the library's own substitution never ended on them.
TEST_F(CommandLine, PlaceholdersInArgumentsAreQuotedLiterally) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--product", "%value%"}, "the argument ('%value%') for option '--product' is invalid"},
      {{"--fraction", "%value%"}, "the argument ('%value%') for option '--fraction' is invalid"},
      {{"--product", "%canonical_option%"}, "the argument ('%canonical_option%') for option '--product' is invalid"},
      {{"--%canonical_option%"}, "unrecognised option '--%canonical_option%'"},
      {{"--%option%"}, "unrecognised option '--%option%'"},
      {{"--product", "50%"}, "the argument ('50%') for option '--product' is invalid"},
  };
  for (const auto& [arguments, reason] : cases) {
    SCOPED_TRACE(arguments.front() + " " + arguments.back());
    // Reset, capture and parse all happen in the child, so an endless parse costs at most the ten
    // seconds and leaves this process untouched. The two init-captures are there because C++17
    // does not let a lambda capture structured bindings directly.
    const auto outcome =
        qel::test::run_with_deadline(std::chrono::seconds(10), [&, &arguments = arguments, &reason = reason] {
          testing::reset_globals();
          log::test::log_capture log;
          // The verdict travels back as a bool, since a failed EXPECT inside the child would not
          // be recorded in this process.
          return !parse(arguments) && log.messages("error", "bug_report") ==
                                          std::vector<std::string>{"Error: Argument parsing failed with " + reason};
        });
    EXPECT_EQ(outcome, qel::test::child_outcome::passed)
        << (outcome == qel::test::child_outcome::timed_out ? "the parse never ended" : "wrong message");
  }
}

TEST_F(CommandLine, HelpPrintsTheUsageAndStops) {
  ::testing::internal::CaptureStdout();
  // Help returns false although nothing is wrong, so false tells a caller to stop, not that an
  // error occurred.
  const bool accepted = parse({"--help", "--send", "logs"});
  const std::string usage = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(accepted);
  // Even the default Dumps entry is absent, so the parse ends before defaults are filled in.
  EXPECT_TRUE(globals().send.empty()) << "nothing after --help is applied";
  // The option library's own rendering of the table (it breaks long words where the line ends).
  const std::string expected =
      "Command-line usage:\n"
      "  --send arg            type of data to send: dumps|logs|report|perftrace|submi\n"
      "                        ts. Multiple can be specified using | as separator. If \n"
      "                        left unspecified, 'dumps' is used.\n"
      "  --product arg         product identifier\n"
      "  --path arg            path to data to send\n"
      "  --logpath arg         path where to save logs and submit status files. If not\n"
      "                        specified, uses --path as default.\n"
      "  --programpath arg     path to directory containing binary files of reported \n"
      "                        application\n"
      "  --configpath arg      path to directory with config file specifying report \n"
      "                        channels and product\n"
      "  --filter arg          send only files matching this wildcard filter (e.g.: \n"
      "                        \"unp*.mdmp;*.dmp\"). Usable for --send dumps|logs|report\n"
      "  --hash                include hashes of program files\n"
      "  --no-recurse          do not include subdirectories\n"
      "  --contentfilter arg   send only files containing this text (basic full-text \n"
      "                        search, no wildcards). Non-matches will be ignored also\n"
      "                        in future runs. Usable for --send dumps|logs|report.\n"
      "  --keep                do not delete any reported files\n"
      "  --version arg         override to reported version\n"
      "  --guid arg            unique identifier of this user. If you don't specify \n"
      "                        this, it is retrieved from qel::kalvik.\n"
      "  --fraction arg        client-side divisor of reporting fraction. E.g. \n"
      "                        --fraction 10 means upload every 10th dump. Server-side\n"
      "                        fraction is applied regardless.\n"
      "  --silent              does not log progress into console\n"
      "  --force               force submit by overriding local fractions and ignoring\n"
      "                        already-sent flags\n"
      "  --help                this, obviously\n"
      "\n";
  // The match is exact, line breaks included, so rewording, adding or reordering an option means
  // updating the table above.
  EXPECT_EQ(usage, expected);
}

TEST_F(CommandLine, ConfigpathBecomesTheDefStoreFolder) {
  // The parse has to come before Load(), which picks up the folder without being handed it.
  ASSERT_TRUE(parse({"--configpath", "/opt/qx/Setup/"}));
  const auto config = settings::SettingsConfig::Load(settings::SettingsConfig::kStorePaths);
  EXPECT_EQ(config.StorePathDef, L"/opt/qx/Setup/");
}

TEST(FormatPrintf, NarrowConventionsWithWideArguments) {
  EXPECT_EQ(FormatPrintf("%hu.%hu.%hu.%hu", 1, 2, 3, 4), "1.2.3.4");
  // 65543 does not fit in 16 bits; %hu keeps the low half, which is 7.
  EXPECT_EQ(FormatPrintf("%hu", 65536 + 7), "7");
  // In %5.2s the precision first cuts "abc" to "ab", then the width pads it to five characters.
  EXPECT_EQ(FormatPrintf("%s|%S|%ls|%ws|%5.2s|", "n\xC3\xA9", L"w\u00e9", L"l", L"x", "abc"),
            "n\xC3\xA9|w\xC3\xA9|l|x|   ab|");
  // The expected literal is split because 'b' and 'c' are hexadecimal digits and would otherwise
  // extend the \xA9 escape.
  EXPECT_EQ(FormatPrintf("%c%C%lc%wc", 'a', L'\u00e9', L'b', L'c'), "a\xC3\xA9" "bc");
  // %ld is paired with a plain int because "long" is 32-bit here. 2.25 is exact in binary, so the
  // tie rounds to the even digit and gives 2.2.
  EXPECT_EQ(FormatPrintf("%d %ld %lld %I64u %x %05.1f %%", -1, 0x7fffffff, -5000000000LL, 1ULL << 40, 255u, 2.25),
            "-1 2147483647 -5000000000 1099511627776 ff 002.2 %");
  EXPECT_EQ(FormatPrintf("%n", nullptr), "");
  EXPECT_EQ(FormatPrintf("%wZ", nullptr), "") << "no counted wide strings here";
  EXPECT_EQ(FormatPrintf(nullptr), "");
}

}  // namespace
}  // namespace qel::bugreport
