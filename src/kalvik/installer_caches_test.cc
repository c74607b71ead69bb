/*
 * Checks when the installer's caches reload and when they hand out what they hold. The state cache
 * is driven through a counting build callback, the ini cache through a subclass that counts path
 * lookups, and the tests set a file's last-write time by hand so that reloads do not depend on the
 * clock. Since the first load records no time, a test that needs a settled cache loads twice
 * before it changes the file. The last test runs the process-wide objects on registry values and
 * files in the sandbox.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "kalvik/ini_caches.h"
#include "kalvik/installer_state.h"
#include "kalvik/testing/installer_fixture.h"
#include "platform/testing/fault_injection.h"
#include "platform/winerror.h"
#include "sandbox.h"

namespace qel::kalvik {
namespace {

namespace p = qel::platform;
using namespace testing;
using qel::test::sandbox_path;
using qel::test::write_file;

// A state cache whose builds are counted and numbered; the built state's setup folder is the
// sandbox's "setup", whose setup.ini decides freshness.
struct counted_cache {
  std::atomic<int> builds{0};
  std::atomic<bool> succeed{true};
  std::function<void(int)> during_build = [](int) {};
  // The callback captures this, so the struct must stay where it was made; the atomic members
  // already rule out copies and moves. A failing build still takes a number: after two failures
  // the next success is "build 3".
  detail::InstallerStateCache cache{[this](State& state) {
    const int number = ++builds;
    during_build(number);
    if (!succeed) return false;
    state.setup_folder = in_sandbox("setup");
    state.program_folder = L"build " + std::to_wstring(number);
    return true;
  }};

  // The program folder of the state handed out, or "none".
  std::wstring get() {
    State state;
    return cache.Get(state) ? state.program_folder : L"none";
  }
};

// Trace of the recorded time: 0 after build 1, 1000 after build 2, then 500 without a build, so
// 1000 counts as newer again and gives build 3, and 2000 gives build 4.
TEST(InstallerStateCache, BuildsAgainOnlyWhenSetupIniGetsNewer) {
  write_file(sandbox_path("setup/setup.ini"), "x");
  set_write_time(sandbox_path("setup/setup.ini"), 1000);
  counted_cache c;
  EXPECT_EQ(c.get(), L"build 1");
  EXPECT_EQ(c.get(), L"build 2") << "the recorded time was still 0";
  EXPECT_EQ(c.get(), L"build 2") << "served from the cache";
  set_write_time(sandbox_path("setup/setup.ini"), 500);
  EXPECT_EQ(c.get(), L"build 2") << "an older time is not a change...";
  set_write_time(sandbox_path("setup/setup.ini"), 1000);
  EXPECT_EQ(c.get(), L"build 3") << "...but it is recorded";
  EXPECT_EQ(c.get(), L"build 3");
  set_write_time(sandbox_path("setup/setup.ini"), 2000);
  EXPECT_EQ(c.get(), L"build 4");
  ASSERT_EQ(::unlink(sandbox_path("setup/setup.ini").c_str()), 0);
  EXPECT_EQ(c.get(), L"build 4") << "a vanished setup.ini keeps the held state";
  EXPECT_EQ(c.builds, 4);
}

// Numbers 1 and 2 go to failed builds, 3 and 4 to the first success and the repeat that follows an
// unrecorded time, 5 and 6 to the failures after the change.
TEST(InstallerStateCache, FailedBuildKeepsTheHeldStateAndTriesAgain) {
  write_file(sandbox_path("setup/setup.ini"), "x");
  set_write_time(sandbox_path("setup/setup.ini"), 1000);
  counted_cache c;
  c.succeed = false;
  EXPECT_EQ(c.get(), L"none");
  EXPECT_EQ(c.get(), L"none") << "nothing held: every call builds";
  c.succeed = true;
  EXPECT_EQ(c.get(), L"build 3");
  EXPECT_EQ(c.get(), L"build 4");
  set_write_time(sandbox_path("setup/setup.ini"), 2000);
  c.succeed = false;
  EXPECT_EQ(c.get(), L"none");
  // Time 1 is far below the 2000 seen before, so only a recorded time reset to 0 makes it newer
  // and starts build 6.
  set_write_time(sandbox_path("setup/setup.ini"), 1);
  EXPECT_EQ(c.get(), L"none") << "the failure reset the recorded time";
  ASSERT_EQ(::unlink(sandbox_path("setup/setup.ini").c_str()), 0);
  EXPECT_EQ(c.get(), L"build 4") << "the held state outlived the failures";
  EXPECT_EQ(c.builds, 6);
}

TEST(InstallerStateCacheConcurrency, TwoCallersAfterAChangeBuildOnce) {
  write_file(sandbox_path("setup/setup.ini"), "x");
  set_write_time(sandbox_path("setup/setup.ini"), 1000);
  counted_cache c;
  // Two calls settle the cache: build 2 leaves 1000 recorded, so the change to 2000 leads to build
  // 3, the one the gate below waits for.
  c.get();
  c.get();
  set_write_time(sandbox_path("setup/setup.ini"), 2000);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  c.during_build = [&](int number) {
    // Only build 3 blocks. A wrongly started build 4 would pass straight through and show in the
    // count rather than hang the test.
    if (number != 3) return;
    entered.set_value();
    released.wait();
  };
  std::wstring first, second;
  std::thread a([&] { first = c.get(); });
  // Waiting here proves that the first thread is inside the build, and so holds the cache's lock,
  // before the second thread asks.
  entered.get_future().wait();
  std::promise<void> second_done;
  std::thread b([&] {
    second = c.get();
    second_done.set_value();
  });
  // The second caller waits for the build; a cache without a lock would answer it at once
  // with the old state. The bounded wait only gives such a fault the time to show.
  EXPECT_EQ(second_done.get_future().wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  a.join();
  b.join();
  EXPECT_EQ(first, L"build 3");
  EXPECT_EQ(second, L"build 3");
  EXPECT_EQ(c.builds, 3);
}

// An ini cache over a fixed path; its path lookups are counted.
class FileCache final : public IniCache {
 public:
  explicit FileCache(std::string path) : file_(std::move(path)) {}
  int lookups = 0;

 protected:
  std::wstring GetFilePath() override {
    ++lookups;
    return root::to_wide(file_);
  }

 private:
  std::string file_;
};

std::wstring value_of(const std::shared_ptr<ini::IniFile>& document, const wchar_t* section, const wchar_t* key) {
  return ini::get_string_value(ini::IniFile::Node::get_or_create_section(document->root, section), key, L"-");
}

// Every parse makes a new document, so the documents handed out count the parses.
TEST(IniCache, ParsesAgainOnlyWhenTheFileGetsNewer) {
  const std::string path = write_file(sandbox_path("setup/Stats.ini"), "[PushPin]\nState=1\n");
  set_write_time(path, 1000);
  FileCache cache(path);
  // The three pointers stay alive to the end of the test, so a new document cannot land on a freed
  // address and compare equal by chance.
  const auto first = cache.Get();
  const auto second = cache.Get();
  const auto third = cache.Get();
  EXPECT_NE(first, second) << "parsed again: the recorded time was 0";
  EXPECT_EQ(second, third) << "served from memory";
  EXPECT_EQ(value_of(third, L"PushPin", L"State"), L"1");
  write_file(path, "[PushPin]\nState=2\n");
  set_write_time(path, 500);
  EXPECT_EQ(cache.Get(), third) << "an older time";
  set_write_time(path, 2000);
  const auto fourth = cache.Get();
  EXPECT_NE(fourth, third);
  EXPECT_EQ(value_of(fourth, L"PushPin", L"State"), L"2");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(cache.Get(), fourth) << "a deleted file keeps the document";
  EXPECT_EQ(cache.lookups, 1);
}

TEST(IniCache, MissingFileIsHeldAsAnEmptyDocument) {
  FileCache missing(sandbox_path("Stats.ini"));
  const auto empty = missing.Get();
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->root.sections.empty());
  EXPECT_EQ(missing.Get(), empty) << "held";
  EXPECT_EQ(value_of(empty, L"PushPin", L"State"), L"-");

  FileCache no_folder(sandbox_path("none/Stats.ini"));
  const auto fresh = no_folder.Get();
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(no_folder.Get(), fresh) << "a missing folder (3) is not held: a fresh document each time";
}

TEST(IniCache, OtherLoadFailuresKeepTheHeldDocument) {
  const std::string path = write_file(sandbox_path("servers.def"), "[servers]\nVersionType=Internal\n");
  set_write_time(path, 1000);
  FileCache cache(path);
  // This result is dropped: the second call is the one that records 1000, and its document is the
  // one that stays held.
  cache.Get();
  const auto held = cache.Get();
  set_write_time(path, 2000);
  p::testing::failure_scope scope;
  // One failure of CreateFileW for servers.def hits the reload that the newer time sets off;
  // denied access must not replace the held document with an empty one.
  p::testing::inject_failure("CreateFileW", p::ERROR_ACCESS_DENIED, 1, "servers.def");
  EXPECT_EQ(cache.Get(), held);
  EXPECT_EQ(value_of(held, L"servers", L"VersionType"), L"Internal");
}

TEST(IniCache, PathIsFoundOnceAndKept) {
  FileCache cache(sandbox_path("servers.def"));
  EXPECT_EQ(cache.GetPath(), in_sandbox("servers.def"));
  cache.Get();
  cache.GetPath();
  EXPECT_EQ(cache.lookups, 1);
  FileCache unknown("");
  unknown.Get();
  unknown.GetPath();
  EXPECT_EQ(unknown.lookups, 2) << "an empty path is looked up again";
}

TEST(IniCacheConcurrency, TwoReadersAfterAChangeParseOnce) {
  const std::string path = write_file(sandbox_path("qeldefs.ini"), "[Definitions]\nLatest=1\n");
  set_write_time(path, 1000);
  FileCache cache(path);
  cache.Get();
  const auto before = cache.Get();
  set_write_time(path, 2000);
  std::shared_ptr<ini::IniFile> first, second;
  // No gate orders the threads here, so they may also run one after the other; either way the
  // first to arrive parses and the other gets the same document.
  std::thread a([&] { first = cache.Get(); });
  std::thread b([&] { second = cache.Get(); });
  a.join();
  b.join();
  EXPECT_NE(first, before);
  EXPECT_EQ(first, second) << "one parse for both";
}

// The process-wide objects, end to end: the only test that uses them, so no other test sees
// their state.
TEST(InstallerStateProcessWide, StateGroupsAndIniCaches) {
  // The registry values and files must be in place before the first query, because the
  // process-wide objects keep the state and paths they find.
  put_text(kProductKey, L"ProgramFolder", in_sandbox("program"));
  put_text(kProductKey, L"DataFolder", in_sandbox("data"));
  put_text(kProductKey, L"SetupFolder", in_sandbox("setup"));
  // The fields that needs_restore looks at are filled: edition 1, a product id, groups under
  // program, and a current part with name and version. Without one of them the build would turn to
  // a registry backup, which this test does not provide.
  write_file(sandbox_path("setup/setup.ini"),
             "[Common]\nEdition=1\nProductId=lumiscan-qx\n"
             "[parts.program.current]\nname=qx\nversion=2300\n[parts.program.groups]\nkvr_gen_core=1\nother=1\n"
             "[parts.antivirus.groups]\nkvr_gen_core=0\n");
  write_file(sandbox_path("setup/Stats.ini"), "[PushPin]\nState=3\n[Urls]\nLastPgmUrl=https://127.0.0.1/p\n");
  write_file(sandbox_path("program/defs/qeldefs.ini"), "[Definitions]\nLatest=0A0B0C0D\n");

  State state;
  ASSERT_TRUE(GetInstallerState(state));
  EXPECT_EQ(state.setup_folder, in_sandbox("setup"));
  // The antivirus component decides although the file lists it after program, so components are
  // not searched in the order of the file.
  EXPECT_FALSE(IsGroupInstalled(L"kvr_gen_core")) << "the first component listing it has 0";
  EXPECT_FALSE(IsComponentInstalled(L"kvr_gen_core"));
  EXPECT_TRUE(IsGroupInstalled(L"other"));
  EXPECT_TRUE(IsComponentInstalled(L"other"));

  EXPECT_EQ(servers_def_cache.GetPath(), in_sandbox("setup/servers.def"));
  EXPECT_TRUE(servers_def_cache.Get()->root.sections.empty()) << "no servers.def";
  EXPECT_EQ(value_of(stats_ini_cache.Get(), L"PushPin", L"State"), L"3");
  EXPECT_EQ(value_of(stats_ini_cache.Get(), L"Urls", L"LastPgmUrl"), L"https://127.0.0.1/p");
  EXPECT_EQ(qeldefs_ini_cache.GetPath(), in_sandbox("program/defs/qeldefs.ini"));
  EXPECT_EQ(value_of(qeldefs_ini_cache.Get(), L"Definitions", L"Latest"), L"0A0B0C0D");
}

}  // namespace
}  // namespace qel::kalvik
