/*
 * Installs and removes the crash guard inside the test process and compares the result code, the
 * install count, the process marker, the hooks, the published watcher and the log lines with each
 * other. This state belongs to the whole process, so the fixture clears it around each case, and a
 * made-up module handle plays a second module. What cannot be undone, or depends on the process
 * itself, runs in a child: process shutdown, another executable name, a settings module that is
 * still down, and real crashes, whose dumps the parent reads afterwards.
 */
#include "crashguard/crash_guard_module.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <string>

#include "crashguard/crash_handler.h"
#include "crashguard/dump_watcher_link.h"
#include "crashguard/exception_interception.h"
#include "crashguard/process_marker.h"
#include "crashguard/process_watcher.h"
#include "crashguard/testing/crash_children.h"
#include "crashguard/testing/install_state.h"
#include "crashguard/testing/read_minidump.h"
#include "env_scope.h"
#include "log/testing/log_capture.h"
#include "platform/errhandlingapi.h"
#include "platform/ntldr.h"
#include "platform/processenv.h"
#include "platform/processthreadsapi.h"
#include "platform/synchapi.h"
#include "platform/testing/fault_injection.h"
#include "platform/testing/winreg_test_support.h"
#include "platform/winreg.h"
#include "root/text.h"
#include "sandbox.h"
#include "settings/settings_interface.h"
#include "settings/testing/settings_double.h"
#include "storage/process_storage.h"

namespace qel::crashguard {
namespace {

namespace p = qel::platform;
using root::to_wide;

// Key under HKEY_LOCAL_MACHINE where the exclusion-list cases store their value before the install
// reads it.
const wchar_t* const kProductKey = L"SOFTWARE\\Lumiscan\\Brenvale";
// A module identity that is not this one: a second module of the same process.
const auto kOtherModule = reinterpret_cast<p::HMODULE>(std::uintptr_t{0x7FF612340000});

// Creates the folder before returning its path, because an install into a missing folder answers
// NoDumpDirectory. Cases that want that answer build the path from sandbox_path directly.
std::wstring Folder(const std::string& relative) {
  std::filesystem::create_directories(test::sandbox_path(relative));
  return to_wide(test::sandbox_path(relative));
}

std::string Narrow(const std::wstring& text) { return root::to_narrow(text); }

// Reads the process-wide slot through which modules share a watcher; null means that none is
// published.
IProcessWatcher* PublishedWatcher() { return process_storage::get<IProcessWatcher*>(kProcessWatcherStorageName); }

// Every case starts without a marker, a published watcher or a changed error mode, and leaves none.
class CrashGuardInstall : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // Static and separate from SetUp so that a case can also call it between two installs of its
  // own.
  static void Reset() { testing::ClearInstallState(); }
  // As a member it exists from before SetUp until after TearDown, so a case can ask for anything
  // logged during its body.
  log::test::log_capture log_;
};

// Runs each row with a fresh module and checks that the result, the log line, the count and the
// marker agree: a success counts 1 and writes the marker, a failure does neither.
TEST_F(CrashGuardInstall, ResultTable) {
  const std::wstring dumps = Folder("dumps");
  const std::wstring with_dumper = Folder("opt/dumper");
  // The file only has to exist under this name for its folder to count as a dumper folder; no row
  // starts it.
  test::write_file(test::sandbox_path("opt/dumper/zeRudi.exe"), "MZ");
  // The name differs on purpose: a path that names a file is taken as the dumper itself, whatever
  // the file is called.
  const std::wstring dumper_file = to_wide(test::write_file(test::sandbox_path("opt/tool/custom-dumper"), "MZ"));
  const struct {
    const char* name;
    std::wstring dump_folder;
    std::wstring dumper_folder;
    std::uint32_t flags;
    InstallResult result;
    const char* message;
  } cases[] = {
      {"no dumper beside the program", dumps, L"", 0x3EF, install_result::InternalDumpingOnly,
       "CrashGuard initialized successfully, only internal dumping available"},
      {"dumper in the given folder", dumps, with_dumper, 0x3EF, install_result::Installed,
       "CrashGuard initialized successfully, external dumping enabled"},
      {"dumper named as a file", dumps, dumper_file, 0, install_result::Installed,
       "CrashGuard initialized successfully, external dumping enabled"},
      {"missing dump folder", to_wide(test::sandbox_path("absent")), with_dumper, 0x3EF,
       install_result::NoDumpDirectory, "' does not exist. Directory should be already created."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker outlives a module object's failed checks, and one left by an earlier row would
    // turn this install into AlreadyInstalled.
    Reset();
    CrashGuardModule module;
    EXPECT_EQ(module.Install(c.dump_folder, c.dumper_folder, c.flags, 3), c.result);
    EXPECT_TRUE(log_.contains(c.result == install_result::NoDumpDirectory ? "error" : "info", c.message));
    const detail::ProcessMarker marker = detail::ReadProcessMarker();
    // Relies on the order of the codes: Installed and InternalDumpingOnly, the two successes, sort
    // before the others.
    if (c.result <= install_result::InternalDumpingOnly) {
      EXPECT_EQ(module.InstallCount(), 1u);
      ASSERT_EQ(marker.state, detail::ProcessMarker::Present);
      // The marker holds the load address in decimal, while the install's log line writes it in
      // hexadecimal: an address of 0x400000 is "4194304" here and "400000h" there.
      EXPECT_EQ(marker.value, std::to_wstring(reinterpret_cast<std::uintptr_t>(CurrentModule())));
      EXPECT_TRUE(module.Uninstall());
    } else {
      EXPECT_EQ(module.InstallCount(), 0u);
      EXPECT_EQ(marker.state, detail::ProcessMarker::Absent);
      // The installed mark stays set after a failed install.
      EXPECT_EQ(module.Install(dumps, 0x3EF, 3), install_result::AlreadyInstalled);
      // With no marker present the module passes the second request on to its handler, so this
      // refusal comes from the handler and not from the marker check.
      EXPECT_TRUE(log_.contains("warning", "Attempting to install crashguard twice, ignored."));
    }
  }
}

// Compares the complete list of errors, so a second error line for the same missing folder would
// fail the case as well.
TEST_F(CrashGuardInstall, MissingFolderIsNamedInTheError) {
  CrashGuardModule module;
  const std::wstring absent = to_wide(test::sandbox_path("absent"));
  EXPECT_EQ(module.Install(absent, 0x3EF, 3), install_result::NoDumpDirectory);
  EXPECT_EQ(log_.messages("error", "crashguard"),
            std::vector<std::string>{"Dump path '" + Narrow(absent) +
                                     "' does not exist. Directory should be already created."});
}

// Flags 0x100 bring the vectored handler into the install, which makes it run into the injected
// failure. Install returns before it counts or writes the marker, so both must look untouched.
TEST_F(CrashGuardInstall, HooksThatFailGiveResult5) {
  p::testing::failure_scope faults;
  p::testing::inject_failure("AddVectoredExceptionHandler", p::ERROR_NOT_ENOUGH_MEMORY);
  CrashGuardModule module;
  EXPECT_EQ(module.Install(Folder("dumps"), 0x100, 3), install_result::HooksFailed);
  EXPECT_TRUE(log_.contains("error", "Failed to install vectored handler."));
  EXPECT_TRUE(log_.contains("error", "Failed to install crash hooks"));
  EXPECT_EQ(detail::ReadProcessMarker().state, detail::ProcessMarker::Absent);
  EXPECT_EQ(module.InstallCount(), 0u);
}

TEST_F(CrashGuardInstall, ShuttingDownProcessCannotInstallOrUninstall) {
  // Runs in a child because the process cannot be taken out of its exit state for the cases that
  // follow. Uninstall with a count of 0 would otherwise answer true, so its false here shows that
  // the shutdown check comes first. The child reports through its exit code.
  EXPECT_EXIT(
      {
        CrashGuardModule module;
        p::begin_exit_processing();
        const bool ok = module.Install(Folder("dumps"), 0x3EF, 3) == install_result::CannotInstall &&
                        !module.Uninstall() && detail::ReadProcessMarker().state == detail::ProcessMarker::Absent;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The first install finds no marker and counts 1; the second finds the marker its own module
// wrote, counts 2 and leaves the handler alone. Two uninstalls are then needed, 2 to 1 and 1 to 0,
// and only the latter takes the hooks off.
TEST_F(CrashGuardInstall, SecondInstallFromTheSameModuleCountsAndAnswers2) {
  CrashGuardModule module;
  ASSERT_EQ(module.Install(Folder("dumps"), 0x3EF, 3), install_result::InternalDumpingOnly);
  EXPECT_EQ(module.Install(Folder("dumps"), 0x3EF, 3), install_result::AlreadyInstalled);
  EXPECT_TRUE(log_.contains(
      "info", "Crash handler installed multiple times from this binary, ignoring additional install request"));
  EXPECT_EQ(module.InstallCount(), 2u);
  // The first uninstall only counts down; the second removes.
  EXPECT_TRUE(module.Uninstall());
  EXPECT_TRUE(module.IsInstalled());
  EXPECT_TRUE(module.Uninstall());
  EXPECT_FALSE(module.IsInstalled());
  EXPECT_EQ(detail::ReadProcessMarker().state, detail::ProcessMarker::Absent);
}

TEST_F(CrashGuardInstall, SecondModuleEnablesManualDumpingOnly) {
  CrashGuardModule first;
  ASSERT_EQ(first.Install(Folder("dumps"), 0x3EF, 3), install_result::InternalDumpingOnly);

  CrashGuardModule second(kOtherModule);
  // The flags asked for are the full set, yet the module hands 0 to its handler. Folder and budget
  // still arrive, since manual dumps need them, while the filter and the vectored handler stay
  // out.
  EXPECT_EQ(second.Install(Folder("second"), 0x3EF, 7), install_result::AlreadyInstalled);
  EXPECT_TRUE(log_.contains(
      "info", "Crash handler is already resident in this process. Enabling only manual dumping from this binary."));
  EXPECT_EQ(second.InstallCount(), 1u);
  EXPECT_EQ(second.Handler().DumpFolder(), Folder("second"));
  EXPECT_EQ(second.Handler().Budget(), 7);
  EXPECT_FALSE(second.Handler().Hooks().FilterInstalled());
  EXPECT_FALSE(second.Handler().Hooks().VectoredHandlerAdded());
  EXPECT_EQ(detail::ReadProcessMarker().value, detail::ModuleAddressText(CurrentModule())) << "marker unchanged";

  // A manual-only install on a missing folder reports the handler's larger result.
  CrashGuardModule third(kOtherModule);
  // The handler's NoDumpDirectory is larger than AlreadyInstalled, and the module returns the
  // larger of the two.
  EXPECT_EQ(third.Install(to_wide(test::sandbox_path("absent")), 0x3EF, 3), install_result::NoDumpDirectory);

  // A manual-only module that goes leaves the installing module's marker in place.
  {
    CrashGuardModule passing(kOtherModule);
    // This module's count is 1 when the block ends, so its destructor does run a removal. The
    // marker names a different address, which is why the removal is told to keep it.
    ASSERT_EQ(passing.Install(Folder("dumps"), 0x3EF, 3), install_result::AlreadyInstalled);
  }
  EXPECT_EQ(detail::ReadProcessMarker().value, detail::ModuleAddressText(CurrentModule()));
  EXPECT_TRUE(first.Uninstall());
}

TEST_F(CrashGuardInstall, UninstallFromAForeignModuleLeavesTheInstallation) {
  CrashGuardModule owner;
  ASSERT_EQ(owner.Install(Folder("dumps"), 0x3EF, 3), install_result::InternalDumpingOnly);
  CrashGuardModule other(kOtherModule);
  ASSERT_EQ(other.Install(Folder("dumps"), 0x3EF, 3), install_result::AlreadyInstalled);

  // The count of this module goes from 1 to 0, so the marker is read; it names the owner, and the
  // call answers true without removing anything.
  EXPECT_TRUE(other.Uninstall());
  std::vector<std::string> notices = log_.messages("notice", "crashguard");
  // The line may or may not have been logged by now, and erase accepts both, which keeps the exact
  // comparison below independent of thread timing.
  std::erase(notices, std::string("Process monitoring installed."));  // the owner's watcher thread starting
  EXPECT_EQ(notices,
            std::vector<std::string>{"Uninstall from module " + Narrow(detail::ModuleAddressText(kOtherModule)) +
                                     " ignored since CrashHandler was installed by module " +
                                     Narrow(detail::ModuleAddressText(CurrentModule()))});
  EXPECT_EQ(detail::ReadProcessMarker().state, detail::ProcessMarker::Present);
  EXPECT_TRUE(owner.IsInstalled());
  EXPECT_TRUE(owner.Handler().Hooks().FilterInstalled());

  EXPECT_TRUE(owner.Uninstall());
  EXPECT_TRUE(log_.contains("info", "CrashGuard uninstalled successfully"));
  EXPECT_EQ(detail::ReadProcessMarker().state, detail::ProcessMarker::Absent);
  EXPECT_FALSE(owner.IsInstalled());
}

// Covers both ways to uninstall with nothing there. With a count of 0 the call answers true before
// it looks at the marker; with a count of 1 and no marker it logs an error and answers false.
TEST_F(CrashGuardInstall, UninstallWithoutMarkerFailsAndCountNeverGoesNegative) {
  CrashGuardModule module;
  EXPECT_TRUE(module.Uninstall()) << "nothing to count down";
  EXPECT_EQ(module.InstallCount(), 0u);
  ASSERT_EQ(module.Install(Folder("dumps"), 0, 3), install_result::InternalDumpingOnly);
  // Takes the marker away without the module's knowledge, so its count still says 1.
  detail::DeleteProcessMarker();
  EXPECT_FALSE(module.Uninstall());
  EXPECT_TRUE(log_.contains("error", "Calling Uninstall when crash handler is not installed."));
}

TEST_F(CrashGuardInstall, UnreadableMarkerIsLoggedAndTheInstallGoesOn) {
  // An empty value reads as length 0 with no "not found" error.
  p::SetEnvironmentVariableW(detail::ProcessMarkerName().c_str(), L"");
  CrashGuardModule module;
  EXPECT_EQ(module.Install(Folder("dumps"), 0, 3), install_result::InternalDumpingOnly);
  EXPECT_TRUE(
      log_.contains("error", "Could not access environment variables, crash handler will be installed anyway."));
  // The install has replaced the empty value with this module's address, so the uninstall below
  // finds itself named as the owner.
  EXPECT_EQ(detail::ReadProcessMarker().value, detail::ModuleAddressText(CurrentModule()));
  EXPECT_TRUE(module.Uninstall());
}

TEST_F(CrashGuardInstall, MarkerIsSeenByAChildProcess) {
  CrashGuardModule module;
  ASSERT_EQ(module.Install(Folder("dumps"), 0, 3), install_result::InternalDumpingOnly);
  // The name carries the id of this process, not of the shell that looks for it: a child inherits
  // the variable but can tell that it belongs to its parent.
  const std::string name = "CrashHandlerInstalled-" + std::to_string(p::GetCurrentProcessId());
  int status = -1;
  // The shell reads the environment it was started with from /proc, where entries end in a zero
  // byte; tr turns these into line ends for grep. This shows that the marker is in the real
  // environment that children receive.
  const std::string line = test::run_command("tr '\\0' '\\n' < /proc/$$/environ | grep '^" + name + "='", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(line, name + "=" + Narrow(detail::ModuleAddressText(CurrentModule())) + "\n");
  ASSERT_TRUE(module.Uninstall());
  // grep ends with 1 when no line matches, and the status of a pipeline is that of its last
  // command.
  test::run_command("tr '\\0' '\\n' < /proc/$$/environ | grep '^" + name + "='", &status);
  EXPECT_EQ(status, 1) << "gone after the removal";
}

p::LONG FilterOfAnotherParty(p::EXCEPTION_POINTERS*) { return 12345; }  // an answer the crash guard never gives

// The answer of the filter in place to a thread-pool handle exception, which the crash
// guard's filter resumes (with a warning) without a dump.
p::LONG AnswerOfTheFilterInPlace() {
  // UnhandledExceptionFilter passes the record to the filter now set and returns its answer.
  // Asking SetUnhandledExceptionFilter for the old filter would not do, since that function
  // answers null while the guard is installed.
  p::EXCEPTION_RECORD record{};
  record.ExceptionCode = 0xC000070A;
  p::CONTEXT context{};
  p::EXCEPTION_POINTERS pointers{&record, &context};
  return p::UnhandledExceptionFilter(&pointers);
}

// Follows the top-level filter through a whole installation. Another party's filter is set first,
// the guard's takes its place and resists replacement, and after the uninstall the earlier one
// must answer again.
TEST_F(CrashGuardInstall, HooksOfTheProgramsFlagsAndTheirRemoval) {
  // The filter found here is kept so that the last exchange of the case can put it back.
  const p::LPTOP_LEVEL_EXCEPTION_FILTER before = p::SetUnhandledExceptionFilter(&FilterOfAnotherParty);
  CrashGuardModule module;
  ASSERT_EQ(module.Install(Folder("dumps"), kProgramInstallFlags, 3), install_result::InternalDumpingOnly);
  detail::CrashHooks& hooks = module.Handler().Hooks();
  EXPECT_TRUE(hooks.FilterInstalled()) << "no dump watcher attached, so the filter stays";
  EXPECT_TRUE(log_.contains("info", "CrashGuard global exception handler installed"));
  EXPECT_TRUE(hooks.VectoredHandlerAdded());
  EXPECT_EQ(p::GetErrorMode(), 0x8003u);
  EXPECT_EQ(PublishedWatcher(), &module.Handler().Watcher()) << "0x004 publishes the module's watcher";
  EXPECT_EQ(hooks.Watcher(), &module.Handler().Watcher());
  // Nobody replaces the crash guard's filter: the function answers null and sets nothing.
  EXPECT_EQ(p::SetUnhandledExceptionFilter(&FilterOfAnotherParty), nullptr);
  EXPECT_EQ(p::SetUnhandledExceptionFilter(nullptr), nullptr);
  EXPECT_EQ(AnswerOfTheFilterInPlace(), p::EXCEPTION_CONTINUE_EXECUTION) << "the crash guard's filter";

  ASSERT_TRUE(module.Uninstall());
  EXPECT_FALSE(hooks.FilterInstalled());
  EXPECT_FALSE(hooks.VectoredHandlerAdded());
  EXPECT_EQ(AnswerOfTheFilterInPlace(), 12345) << "the filter found before is back";
  // The return value proves that the other party's filter was in place, and the same call restores
  // the one from before the case.
  EXPECT_EQ(p::SetUnhandledExceptionFilter(before), &FilterOfAnotherParty) << "and the function works again";
  EXPECT_TRUE(log_.contains("info", "CrashGuard global exception handler uninstalled"));
  EXPECT_EQ(p::GetErrorMode(), 0x8003u) << "not restored";
}

// The publisher is never installed; its watcher is put into the shared slot by hand. The flags
// 0x001 ask for no watcher, so the hooks must take up the one they find.
TEST_F(CrashGuardInstall, WithoutWatchFlagsTheHooksUseThePublishedWatcher) {
  CrashGuardModule publisher(kOtherModule);
  process_storage::set<IProcessWatcher*>(kProcessWatcherStorageName, &publisher.Handler().Watcher());
  // Declared after the publisher and therefore destroyed before it, so the hooks are gone while
  // the watcher they point to still exists.
  CrashGuardModule module;
  ASSERT_EQ(module.Install(Folder("dumps"), 0x001, 3), install_result::InternalDumpingOnly);
  EXPECT_EQ(module.Handler().Hooks().Watcher(), &publisher.Handler().Watcher());
  EXPECT_EQ(PublishedWatcher(), &publisher.Handler().Watcher()) << "not replaced";
  ASSERT_TRUE(module.Uninstall());
}

// No Uninstall is called: the destructor sees a count of 1 and removes the installation itself.
// The watcher goes with its handler, so a pointer left in the shared slot would dangle.
TEST_F(CrashGuardInstall, AModuleThatGoesWithdrawsItsPublishedWatcher) {
  {
    CrashGuardModule module;
    ASSERT_EQ(module.Install(Folder("dumps"), ResourceWatch, 3), install_result::InternalDumpingOnly);
    ASSERT_NE(PublishedWatcher(), nullptr);
  }
  EXPECT_EQ(PublishedWatcher(), nullptr);
}

TEST_F(CrashGuardInstall, ExclusionListFromTheRegistry) {
  const std::wstring executable =
      std::filesystem::path(std::filesystem::read_symlink("/proc/self/exe")).filename().wstring();
  // The upper-case copy makes the stored name differ from the real one in case only, so the match
  // has to ignore case.
  std::wstring upper = executable;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  p::HKEY key = p::testing::create_key(p::HKEY_LOCAL_MACHINE, kProductKey);
  // For an executable named "abc" the value is ";other.exe;;ABC;". The empty entries at both ends
  // and in the middle must not disturb the search, nor must the other name before the match.
  p::testing::set_bytes(key, L"CrashGuardProcessWatcherExclusions", p::REG_SZ,
                        p::testing::utf16z(L";other.exe;;" + upper + L";"));
  p::RegCloseKey(key);
  CrashGuardModule module;
  ASSERT_EQ(module.Install(Folder("dumps"), ResourceWatch | GuiHangWatch, 3), install_result::InternalDumpingOnly);
  EXPECT_EQ(PublishedWatcher(), nullptr) << "the executable's name is on the list, in another case";
  // Without this check a watcher that failed to start for some other, logged reason would look the
  // same as an excluded one.
  EXPECT_TRUE(log_.messages("error", "crashguard").empty());
  ASSERT_TRUE(module.Uninstall());
}

TEST_F(CrashGuardInstall, ExclusionListThatCannotBeReadKeepsTheBuiltInOne) {
  p::HKEY key = p::testing::create_key(p::HKEY_LOCAL_MACHINE, kProductKey);
  // A number is stored where the install expects text, so the value exists but cannot be read as a
  // list. This program's name is not excluded otherwise, so its watcher starts after the error.
  p::testing::set_dword(key, L"CrashGuardProcessWatcherExclusions", 1);
  p::RegCloseKey(key);
  CrashGuardModule module;
  ASSERT_EQ(module.Install(Folder("dumps"), ResourceWatch, 3), install_result::InternalDumpingOnly);
  EXPECT_TRUE(log_.contains("error", "Failed to read CrashGuardProcessWatcherExclusions from registry"));
  EXPECT_NE(PublishedWatcher(), nullptr);
  ASSERT_TRUE(module.Uninstall());
}

// Run by ExcludedInterpreterNameStartsNoWatcher in a copy of this program named after an
// interpreter; skipped otherwise.
TEST_F(CrashGuardInstall, ChildInstallsUnderItsOwnName) {
  const char* expect = std::getenv("QEL_CRASHGUARD_CHILD_EXPECT");
  if (expect == nullptr) GTEST_SKIP() << "runs in a child only";
  CrashGuardModule module;
  ASSERT_EQ(module.Install(Folder("dumps"), ResourceWatch | GuiHangWatch | VectoredHandler, 3),
            install_result::InternalDumpingOnly);
  // The variable says "watcher" or "none", and both sides become a yes or no: with "none" the case
  // passes only if nothing is published.
  EXPECT_EQ(PublishedWatcher() != nullptr, std::string(expect) == "watcher");
  EXPECT_TRUE(module.Handler().Hooks().VectoredHandlerAdded()) << "the other hooks stay";
}

// Starts this program again under other file names, because the exclusion goes by the executable's
// name. The list must match in any case and by the whole name, so "PythonW.EXE" is excluded and
// "python3" is not.
TEST(CrashGuardExclusion, ExcludedInterpreterNameStartsNoWatcher) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const auto& [name, expect] :
       {std::pair<std::string, std::string>{"PythonW.EXE", "none"}, {"python.exe", "none"}, {"python3", "watcher"}}) {
    SCOPED_TRACE(name);
    const std::string copy = test::sandbox_path(name);
    int status = -1;
    // A hard link makes /proc/self/exe show the new name, whereas a symbolic link would resolve to
    // the old one. Copying is the fallback where no link can be made, for example across file
    // systems.
    test::run_command("ln '" + self + "' '" + copy + "' 2>/dev/null || cp '" + self + "' '" + copy + "'", &status);
    ASSERT_EQ(status, 0);
    const std::string output =
        test::run_command("QEL_CRASHGUARD_CHILD_EXPECT=" + expect + " '" + copy +
                              "' --gtest_filter=CrashGuardInstall.ChildInstallsUnderItsOwnName 2>&1",
                          &status);
    EXPECT_EQ(status, 0) << output;
    // The exit status alone is not enough: googletest also ends with 0 when the case was skipped
    // or the filter matched nothing.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  }
}

// A handler reads its settings when it is built, so each step stores values first and then makes a
// new module. The wzcfg path is asked first, and the wzdef twin counts only when that path holds
// nothing.
TEST_F(CrashGuardInstall, SettingsAndTheirTwins) {
  auto settings = std::make_shared<settings::testing::SettingsDouble>();
  settings::testing::ScopedSettingsModule scope(settings);
  // The crash guard reads through a settings module that is up; it does not bring one up.
  ASSERT_TRUE(settings::SettingsModuleInterface().IsAvailable());
  {
    CrashGuardModule module;
    EXPECT_EQ(module.Handler().FullDumpFraction(), 256) << "nothing stored: the default";
    EXPECT_FALSE(module.Handler().DumpFirstChance());
  }
  settings->Set(L"wzdef://config/Common/FullDumpFraction", 16);
  settings->Set(L"wzdef://config/Common/DumpFirstChance", 1);
  {
    CrashGuardModule module;
    EXPECT_EQ(module.Handler().FullDumpFraction(), 16) << "the twin when the path holds nothing";
    EXPECT_TRUE(module.Handler().DumpFirstChance());
  }
  // Both paths now hold a value, 1 here and 16 in the twin, and the result must be 1.
  settings->Set(L"wzcfg://settings/CrashGuard/FullDumpFraction", 1);
  // The text cannot be read as a boolean. The twin still holds 1, yet the result stays false: a
  // failed read is not the same as a missing value and does not fall through to the twin.
  settings->Set(L"wzcfg://settings/CrashGuard/DumpFirstChance", L"not a boolean");
  {
    CrashGuardModule module;
    EXPECT_EQ(module.Handler().FullDumpFraction(), 1);
    EXPECT_FALSE(module.Handler().DumpFirstChance()) << "a failed read keeps the value";
    // The setter returns the fraction it replaced, here the 1 read from the settings.
    EXPECT_EQ(module.SetFullDumpFraction(5), 1);
    EXPECT_EQ(module.Handler().FullDumpFraction(), 5);
  }
}

// Run by TheInstallLeavesTheSettingsModuleDownAndTheWatcherReadsThroughItLater in a fresh
// process; skipped otherwise.
TEST_F(CrashGuardInstall, ChildInstallsWithTheSettingsModuleDown) {
  if (std::getenv("QEL_CRASHGUARD_SETTINGS_CHILD") == nullptr) GTEST_SKIP() << "runs in a child only";
  CrashGuardModule module;
  // Asking for the handler here builds it while the settings module is still down, so the default
  // of 256 is what it starts with.
  detail::ProcessWatcherController& watcher = module.Handler().Watcher().Controller();
  ASSERT_EQ(module.Install(Folder("dumps"), ResourceWatch | VectoredHandler, 3), install_result::InternalDumpingOnly);
  EXPECT_FALSE(settings::SettingsModuleInterface().IsLoaded()) << "the install brought the settings module up";
  EXPECT_EQ(module.Handler().FullDumpFraction(), 256);
  // Something else brings it up; the watcher's first pass reads the values through it.
  auto settings = std::make_shared<settings::testing::SettingsDouble>();
  settings->Set(L"wzcfg://settings/CrashGuard/FullDumpFraction", 16);
  settings::testing::ScopedSettingsModule scope(settings);
  ASSERT_TRUE(settings::SettingsModuleInterface().IsAvailable());
  // The install has already begun the watcher with its usual delay. It is stopped, given a
  // first-pass delay of 0 and begun again, so that the case need not sit out the real delay.
  watcher.Stop();
  detail::WatcherTuning at_once;
  at_once.first_pass_delay_ms = 0;
  watcher.SetTuningForTesting(at_once);
  watcher.Begin(ResourceWatch, platform::GetCurrentThreadId());
  // The stored 16 reaches the handler only through a pass of the watcher, so the check below has
  // to wait for one to finish.
  ASSERT_TRUE(watcher.WaitForPasses(1, 10'000));
  EXPECT_EQ(module.Handler().FullDumpFraction(), 16);
  EXPECT_TRUE(module.Uninstall());
}

// Needs a fresh process, because an earlier case in this one may already have brought the settings
// module up, and the child's checks would then mean nothing.
TEST(CrashGuardSettings, TheInstallLeavesTheSettingsModuleDownAndTheWatcherReadsThroughItLater) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int status = -1;
  const std::string output =
      test::run_command("QEL_CRASHGUARD_SETTINGS_CHILD=1 '" + self +
                            "' --gtest_filter=CrashGuardInstall.ChildInstallsWithTheSettingsModuleDown 2>&1",
                        &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// A program whose settings module cannot be made (it carries no version image) installs the
// guard with the program's flags: the reads fail, the defaults stay, and the guard works.
TEST(CrashGuardSettings, UnmadeSettingsModuleLeavesTheDefaults) {
  const std::string dumps = test::sandbox_path("dumps");
  std::filesystem::create_directories(dumps);
  int status = -1;
  // The probe is a separate program, since this one can make its settings module. It gets the dump
  // folder as its argument and prints one line per step.
  const std::string output = test::run_command(std::string(QEL_UNMADE_SETTINGS_PROBE) + " '" + dumps + "'", &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output,
            "settings module: cannot be made\n"
            "install: 1\n"
            "full dump fraction: 256\n"
            "dump first chance: false\n"
            "manual dump: 0\n"
            "uninstall: true\n");
  // Checks the file itself and not only the result that the probe printed for its manual dump.
  EXPECT_TRUE(std::filesystem::is_regular_file(dumps + "/manual.mdmp"));
}

// FireDumpWritten(false) reaches only the general callback, giving 1 and 0; with true it reaches
// both, giving 2 and 1. After the first owner is reset, the next true leaves 2 and raises the
// other count to 2.
TEST(CrashGuardModule, DumpCallbacksFollowTheirOwners) {
  int dumps = 0;
  int unhandled = 0;
  std::unique_ptr<CrashGuardCallback> outliving;
  {
    CrashGuardModule module;
    auto on_dump = module.RegisterDumpCallback([&] { ++dumps; });
    auto on_unhandled = module.RegisterUnhandledDumpCallback([&] { ++unhandled; });
    module.FireDumpWritten(false);
    EXPECT_EQ(dumps, 1);
    EXPECT_EQ(unhandled, 0);
    module.FireDumpWritten(true);
    EXPECT_EQ(dumps, 2);
    EXPECT_EQ(unhandled, 1);
    on_dump.reset();
    module.FireDumpWritten(true);
    EXPECT_EQ(dumps, 2) << "disconnected";
    EXPECT_EQ(unhandled, 2);
    // Moved out of the block so that the owner outlives the module and its signal. A signals2
    // connection refers to its slot weakly, which makes the later disconnect harmless.
    outliving = std::move(on_unhandled);
  }
  outliving.reset();  // the signal is gone: nothing to do
  EXPECT_EQ(unhandled, 2);
}

TEST(CrashGuardModule, ManualDumpOperationsGoToTheWriters) {
  log::test::log_capture log;
  const std::wstring dumps = Folder("dumps");
  CrashGuardModule module;
  int fired = 0;
  auto callback = module.RegisterDumpCallback([&] { ++fired; });
  // The folder goes straight to the handler and nothing is installed: manual dumps inside the
  // process need neither hooks nor marker.
  module.Handler().SetDumpFolder(dumps);
  // A fixed time makes the name of the dump file predictable, so that the case can open it by
  // name.
  module.Handler().SetClock([] { return p::FILETIME{2, 1}; });
  EXPECT_EQ(module.WriteDumpInProcess(nullptr, nullptr, L"note", 0, false), dump_result::Written);
  EXPECT_NE(test::read_file(test::sandbox_path("dumps/unp12i-manual.mdmp"))
                .find(root::to_utf16le(L"Dumped by CrashHandler\r\nCause: Manual dump - note")),
            std::string::npos);
  EXPECT_EQ(fired, 1);
  // Never installed: no dumper path.
  EXPECT_EQ(module.WriteDump(nullptr, nullptr, nullptr, nullptr, 0, true), dump_result::NoTarget);
  // No live kernel dumps on this system.
  EXPECT_EQ(module.WriteKernelDump(nullptr, true), dump_result::AllAttemptsFailed);
  // The hooks have no watcher and the module's own one is not running, so both watch operations
  // answer 0.
  EXPECT_EQ(module.WatchThread(true, 0), 0u);
  EXPECT_EQ(module.WatchDependency(true, 1, 0), 0u);
  EXPECT_FALSE(module.SetDumpDirectory(dumps)) << "no dump watcher attached";
  // Still 1: the attempts that failed since the first dump have not fired the callback.
  EXPECT_EQ(fired, 1);
}

// A folder gets the dumper's file name appended, with or without a trailing slash, and a warning
// if no such file is there. An existing file is used as it is, and an empty path leaves the bare
// name.
TEST(CrashGuardModule, DumperFolderRule) {
  log::test::log_capture log;
  CrashGuardModule module;
  const std::wstring folder = Folder("opt/tools");
  module.SetDumperFolder(folder);
  EXPECT_EQ(module.Handler().DumperPath(), folder + L"/zeRudi.exe");
  EXPECT_EQ(log.messages("warning", "crashguard"),
            std::vector<std::string>{"Process dumper doesn't exist in path '" + Narrow(folder) + "'."});
  module.SetDumperFolder(folder + L"/");
  EXPECT_EQ(module.Handler().DumperPath(), folder + L"/zeRudi.exe");
  const std::wstring file = to_wide(test::write_file(test::sandbox_path("opt/tools/other.exe"), "MZ"));
  module.SetDumperFolder(file);
  EXPECT_EQ(module.Handler().DumperPath(), file);
  module.SetDumperFolder(L"");
  EXPECT_EQ(module.Handler().DumperPath(), L"zeRudi.exe");
}

TEST(CrashGuardModule, DumpWatcherEndpointCarriesTheBrandWord) {
  EXPECT_EQ(detail::DumpWatcherEndpoint(L"lumiscan"), L"[lumiscanZeRudier64]");
}

TEST(CrashGuardModule, GlobalHolderKeepsTheModuleOfTheExecutable) {
  std::shared_ptr<CrashGuardModule> held = GlobalModuleHolder::Get();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->Self(), CurrentModule());
  EXPECT_TRUE(IsExecutableModule(held->Self()));
  EXPECT_FALSE(IsExecutableModule(kOtherModule));
  auto replaced = GlobalModuleHolder::Exchange(nullptr);
  EXPECT_EQ(replaced, held);
  EXPECT_EQ(GlobalModuleHolder::Get(), nullptr);
  // The holder is shared by the whole process, and later cases reach the module through it, so the
  // module has to go back.
  GlobalModuleHolder::Exchange(replaced);
}

// In the child, after the crash's dump: the log lines the crash wrote and the time since
// `since`, on stderr for the parent to match.
void ReportAfterTheDump(const std::chrono::steady_clock::time_point& since) {
  // Allocated once and not deleted, so the capture is still there when the dump callback runs
  // after this function has returned.
  static log::test::log_capture* log = new log::test::log_capture;
  static std::unique_ptr<CrashGuardCallback> callback;
  // The owner is static because a local one would disconnect the callback on return, before the
  // crash. The lambda copies the start time, since the caller's value is a temporary.
  callback = GlobalModuleHolder::Get()->RegisterDumpCallback([since] {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    for (const std::string& line : log->messages("warning", "crashguard")) std::fprintf(stderr, "[%s]\n", line.c_str());
    std::fprintf(stderr, "elapsed %lld ms\n", static_cast<long long>(elapsed));
  });
}

using CrashChildren = testing::ChildProcesses;

TEST_F(CrashChildren, CrashNowIsDumpedAsAnAccessViolation) {
  // Dumps of earlier cases would make it unclear which file belongs to this crash.
  std::filesystem::remove_all(testing::DumpFolder());
  EXPECT_EXIT(
      {
        testing::InstallCrashGuard(3);
        ReportAfterTheDump(std::chrono::steady_clock::now());
        GlobalModuleHolder::Get()->CrashNow();
      },
      ::testing::KilledBySignal(SIGSEGV), "\\[User-initiated crash commencing\\]");
  ASSERT_EQ(testing::OnlyDump(), "-unhandled.mdmp");  // the only case of the test: the child never gets here
  const testing::DumpFields dump = testing::ReadDump(testing::OnlyDumpPath());
  EXPECT_EQ(dump.at("exception_code"), "0xc0000005");
  EXPECT_EQ(dump.at("exception_parameters"), "0x1,0x0") << "a write to address zero";
  EXPECT_EQ(dump.at("exception_thread_listed"), "yes");
}

// The crash comes from the started thread once the delay has passed (a sleep is never
// shorter than asked).
TEST_F(CrashChildren, CrashAfterCrashesItsThreadAfterTheDelay) {
  std::filesystem::remove_all(testing::DumpFolder());
  // The child waits on the thread without a limit, so it cannot leave before the crash; it reaches
  // _Exit(0), which fails the case, only if the thread did not start or ended without crashing.
  // The pattern accepts 250 to 299, 300 to 999 and anything with four digits or more, so 249 ms
  // would fail.
  EXPECT_EXIT(
      {
        testing::InstallCrashGuard(3);
        ReportAfterTheDump(std::chrono::steady_clock::now());
        p::HANDLE thread = GlobalModuleHolder::Get()->CrashAfter(250);
        if (thread != nullptr) p::WaitForSingleObject(thread, p::INFINITE);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGSEGV),
      "\\[User-initiated crash in 250 ms\\]\n\\[User-initiated crash commencing\\]\nelapsed "
      "([3-9][0-9][0-9]|25[0-9]|2[6-9][0-9]|[0-9]{4,}) ms");
  ASSERT_EQ(testing::OnlyDump(), "-unhandled.mdmp");  // the only case of the test: the child never gets here
  const testing::DumpFields dump = testing::ReadDump(testing::OnlyDumpPath());
  EXPECT_EQ(dump.at("exception_code"), "0xc0000005");
  // The crashing thread is not the main one here, and the dump must list it all the same.
  EXPECT_EQ(dump.at("exception_thread_listed"), "yes");
}

}  // namespace
}  // namespace qel::crashguard
