/*
 * Checks how the run's options fill their gaps: the reporting fraction through
 * GetReportingFraction, and the installation fields through CompleteFromInstallation and
 * HardwareId. The fraction tests share the one Globals object and so reset it around each test,
 * since a computed fraction is kept. The completion tests run in child processes because the
 * installation's folders are computed once per process. Each child first writes registry values or
 * installs fakes, then completes, then checks, and it reports through its exit code and stderr.
 */
#include "app/globals.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "kalvik/hardware_id.h"
#include "lifetime/at_exit.h"
#include "lifetime/longevities.h"
#include "log/log_client.h"
#include "log/testing/log_capture.h"
#include "platform/testing/fault_injection.h"
#include "platform/testing/winreg_test_support.h"
#include "platform/winerror.h"
#include "platform/winreg.h"
#include "root/known_folders.h"
#include "root/text.h"
#include "sandbox.h"
#include "settings/module/settings_module.h"
#include "settings/testing/settings_double.h"

namespace qel::bugreport {
namespace {

namespace p = qel::platform;

// Every test here goes through the same singleton, so it is reset both before and after: a
// fraction left over from one test would otherwise be returned to the next without any read. The
// settings double takes effect only while a test holds a ScopedSettingsModule, which lets some
// tests run without it.
class ReportingFraction : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_globals(); }
  void TearDown() override { testing::reset_globals(); }
  Globals& globals() { return Globals::Instance(); }
  std::shared_ptr<settings::testing::SettingsDouble> settings_ = std::make_shared<settings::testing::SettingsDouble>();
  log::test::log_capture log_;
};

// Zero is a given value, because only -1 means unset. The double is installed so that a read count
// of 0 proves the settings were not consulted at all.
TEST_F(ReportingFraction, TheOptionWins) {
  globals().fraction = 0;
  settings::testing::ScopedSettingsModule scope(settings_);
  EXPECT_EQ(globals().GetReportingFraction(PackageType::Dumps), 0);
  EXPECT_EQ(settings_->ReadCount(), 0u);
}

// Asks for two different types on purpose: both get 7 from a single read, so the kept value
// belongs to the run and not to the package type.
TEST_F(ReportingFraction, ReadFromTheDefaultsOnceForTheRun) {
  settings_->Set(L"wzdef://config/Common/DumpReporting", 7);
  settings::testing::ScopedSettingsModule scope(settings_);
  EXPECT_EQ(globals().GetReportingFraction(PackageType::Logs), 7);
  EXPECT_EQ(globals().GetReportingFraction(PackageType::Dumps), 7);
  EXPECT_EQ(settings_->ReadCount(), 1u);
}

// The order of the calls is the point. Submits gives 1 without reading the configured 7, and that
// 1 is then kept, so the later Dumps request gets 1 as well. Asking for Dumps first would read the
// 7.
TEST_F(ReportingFraction, SubmitsFirstFixesOneForEveryType) {
  settings_->Set(L"wzdef://config/Common/DumpReporting", 7);
  settings::testing::ScopedSettingsModule scope(settings_);
  EXPECT_EQ(globals().GetReportingFraction(PackageType::Submits), 1);
  EXPECT_EQ(globals().GetReportingFraction(PackageType::Dumps), 1);
  EXPECT_EQ(settings_->ReadCount(), 0u);
}

// The double is installed but holds no value for the fraction, so the read fails and the default
// comes with a warning.
TEST_F(ReportingFraction, AnUnreadableSettingGivesOne) {
  settings::testing::ScopedSettingsModule scope(settings_);
  EXPECT_EQ(globals().GetReportingFraction(PackageType::PerfTrace), 1);
  EXPECT_TRUE(log_.contains("warning", "Dump reporting fraction cannot be loaded from config.def, defaulting to: 1"));
}

// The program's own settings module is a client here: its read is a request that no process
// answers, so the fraction keeps its default.
TEST_F(ReportingFraction, AnUnansweredClientReadGivesOne) {
  // A precondition of the test: inside the service the read would not be a client request, so the
  // result below would show nothing about an unanswered one.
  ASSERT_FALSE(settings::detail::IsRunningInsideService());
  EXPECT_EQ(globals().GetReportingFraction(PackageType::Dumps), 1);
  EXPECT_TRUE(log_.contains("warning", "Dump reporting fraction cannot be loaded from config.def, defaulting to: 1"));
}

// At exit, after the settings module's owner has gone, the accessor finds no module: the
// fraction is 1 and the warning says why.
TEST(ReportingFractionDeathTest, NoSettingsModuleGivesOne) {
  // The threadsafe style starts the test program afresh for the child, so the exit sequence under
  // test begins from newly built statics.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Both accessors exist before the exit begins, as in the program.
        static const log::test::log_capture* const capture = new log::test::log_capture;
        if (!settings::SettingsModuleInterface().IsAvailable() || log::GetLogger() == nullptr) std::_Exit(2);
        lifetime::create_at_exit_action_node(lifetime::longevity::settings_module_owner - 1, [] {
          // A local object, not Instance(), keeps the check independent of whether the singleton
          // still exists this late in the exit. Its fraction starts at -1, so the call has to look
          // for the settings module.
          Globals globals;
          const std::int32_t fraction = globals.GetReportingFraction(PackageType::Dumps);
          // The capture was allocated with new and is never deleted, so it can still be read while
          // other statics are being torn down.
          const bool warned = capture->contains(
              "warning", "Warning: settings module cannot be loaded, defaulting to reporting fraction 1");
          // EXPECT_EXIT matches its pattern against the child's stderr. This line is what proves
          // that the action ran, since a plain exit would also give code 0.
          std::fprintf(stderr, "fraction %d, warned %d\n", fraction, warned ? 1 : 0);
          // Ends the child at once, so the remaining exit actions do not run.
          std::_Exit(0);
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "fraction 1, warned 1");
}

// PackageType stops at 4, so 9 stands for a value cast from outside the enumeration; it must give
// 1 and an error, not a failure.
TEST_F(ReportingFraction, AnUnsupportedTypeGivesOne) {
  EXPECT_EQ(globals().GetReportingFraction(static_cast<PackageType>(9)), 1);
  EXPECT_TRUE(log_.contains("error", "Reporting fraction was requested for an unsupported submit type"));
}

// The installation's folders are computed once per process, so each completion runs in a
// fresh copy of the test program with its own sandboxed installation.
class CompletionDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::reset_globals();
  }
  void TearDown() override { testing::reset_globals(); }

  // Stores one installation value in the registry, converted to UTF-16. Call it before
  // CompleteFromInstallation, because folders that have already been computed do not change
  // afterwards.
  static void put_text(const wchar_t* name, const std::string& value) {
    p::HKEY key = p::testing::create_key(p::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Lumiscan\\Brenvale");
    p::testing::set_bytes(key, name, p::REG_SZ, p::testing::utf16z(root::to_wide(value)));
    p::RegCloseKey(key);
  }
  static std::wstring in_root(const std::string& relative) { return root::to_wide(qel::test::sandbox_path(relative)); }
  // Makes the identifier reproducible: system disk 0 with one fixed serial, whatever machine runs
  // the test. The counter goes back to zero here, so each child counts only its own disk requests.
  static void fixed_hardware_id() {
    disk_questions = 0;
    kalvik::HardwareIdSources sources;
    sources.system_disk_number = [](std::uint32_t& number) {
      number = 0;
      return 0u;
    };
    sources.disk_serials = [](std::uint32_t) {
      ++disk_questions;
      return kalvik::DiskSerials{{"DISK-1", "", "", ""}};
    };
    kalvik::testing::set_hardware_id_sources(sources);
  }
  // How often the hardware identifier asked the disk for its serials.
  static inline int disk_questions = 0;
};

// Exits 0 when every check held; a failed check prints itself and exits 1.
#define CHECK_IN_CHILD(condition)                       \
  do {                                                  \
    if (!(condition)) {                                 \
      std::fprintf(stderr, "failed: %s\n", #condition); \
      std::_Exit(1);                                    \
    }                                                   \
  } while (0)

// Covers the case where nothing was given and everything can be found. The dump path and the log
// path both become data/log, and the configuration folder is Setup below the program folder.
TEST_F(CompletionDeathTest, EmptyFieldsComeFromTheInstallation) {
  // The disk count is checked at three points: 0 after completion, 1 after the first HardwareId
  // call, and still 1 at the end, after a direct GetHardwareId and a second HardwareId call. The
  // first result is held as a copy, so the later comparison is not an object compared with itself.
  // The all-zero comparison rules out a buffer that was never filled.
  EXPECT_EXIT(
      {
        put_text(L"DataFolder", qel::test::sandbox_path("data"));
        put_text(L"ProgramFolder", qel::test::sandbox_path("opt/qx"));
        fixed_hardware_id();
        auto settings = std::make_shared<settings::testing::SettingsDouble>();
        settings->Set(L"wzdef://config/common/ProductId", 15);
        settings::testing::ScopedSettingsModule scope(settings);
        Globals& g = Globals::Instance();
        g.CompleteFromInstallation();
        // The hardware identifier waits for its first use: a run with nothing to send asks no disk.
        CHECK_IN_CHILD(disk_questions == 0 && g.hardwareId.empty());
        const std::vector<std::uint8_t> first_use = g.HardwareId();
        CHECK_IN_CHILD(disk_questions == 1);
        std::vector<std::uint8_t> id(32);
        CHECK_IN_CHILD(kalvik::GetHardwareId(0, nullptr, id.data()) == 0);
        CHECK_IN_CHILD(g.path == std::vector<std::wstring>{in_root("data/log")});
        CHECK_IN_CHILD(g.logpath == in_root("data/log"));
        CHECK_IN_CHILD(g.programpath == in_root("opt/qx"));
        CHECK_IN_CHILD(g.datapath == in_root("var/lib/Lumiscan"));
        CHECK_IN_CHILD(g.configpath == in_root("opt/qx/Setup"));
        CHECK_IN_CHILD(g.product == 15);
        CHECK_IN_CHILD(first_use == id && id != std::vector<std::uint8_t>(32));
        CHECK_IN_CHILD(g.HardwareId() == id && disk_questions == 1);
        CHECK_IN_CHILD(g.version == QEL_TEST_PROJECT_VERSION);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CompletionDeathTest, AProgramWithoutVersionNumbersReportsZeros) {
  EXPECT_EXIT(
      {
        log::test::log_capture log;
        fixed_hardware_id();
        p::testing::inject_failure("GetFileVersionInfoW", p::ERROR_RESOURCE_TYPE_NOT_FOUND, -1);
        Globals& g = Globals::Instance();
        g.CompleteFromInstallation();
        CHECK_IN_CHILD(g.version == "0.0.0.0");
        const std::vector<std::string> errors = log.messages("error", "bug_report");
        CHECK_IN_CHILD(errors.size() == 1);
        // The exception alone: the program's path, and the failing call with its code.
        CHECK_IN_CHILD(errors[0].find("get_version: '" + root::to_narrow(files::get_module_path()) + "'") !=
                       std::string::npos);
        CHECK_IN_CHILD(errors[0].find("Exception: GetFileVersionInfoSizeW\n") != std::string::npos);
        CHECK_IN_CHILD(errors[0].find("(1813)") != std::string::npos);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// No registry values and no settings double are set up here, so the lookups fail. Given fields
// stay as they were, product stays at -1, and the configuration folder is a bare Setup because the
// program folder in front of it is empty. The log folder is still filled, and not from the given
// dump path.
TEST_F(CompletionDeathTest, GivenFieldsStayAndFailuresLeaveDefaults) {
  EXPECT_EXIT(
      {
        log::test::log_capture log;
        fixed_hardware_id();
        Globals& g = Globals::Instance();
        g.path = {L"/given/dumps"};
        g.version = "5.6";
        g.CompleteFromInstallation();
        CHECK_IN_CHILD(g.path == std::vector<std::wstring>{L"/given/dumps"});
        // No DataFolder: the data folder falls back beside the program.
        CHECK_IN_CHILD(!g.logpath.empty() && g.logpath != L"/given/dumps");
        CHECK_IN_CHILD(g.programpath.empty());
        CHECK_IN_CHILD(g.configpath == L"Setup");
        CHECK_IN_CHILD(g.product == -1);
        CHECK_IN_CHILD(g.version == "5.6");
        CHECK_IN_CHILD(
            log.contains("notice", "Failed to retrieve program directory that was not provided through command-line"));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qel::bugreport
