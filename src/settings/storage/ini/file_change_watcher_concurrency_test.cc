// The folder watcher on real folders: bursts, removals, renames onto the name, several
// subscribers, sub-folders, a folder that appears level by level, lost changes and failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "log/testing/log_capture.h"
#include "platform/testing/fault_injection.h"
#include "platform/winerror.h"
#include "root/text.h"
#include "sandbox.h"
#include "settings/storage/ini/file_change_watcher.h"
#include "settings/storage/testing/change_waiter.h"
#include "settings/storage/testing/held_deliveries.h"

namespace qel::settings_accessor {
namespace {

using settings::testing::ChangeWaiter;
using settings::testing::HeldDeliveries;
using Lines = std::vector<std::string>;

std::string Folder(const std::string& name) {
  const std::string path = test::sandbox_path(name);
  std::filesystem::create_directories(path);
  return path;
}

FileChangeWatcher::Callback Recording(ChangeWaiter& waiter, const std::string& tag) {
  return [&waiter, tag](FileChangeWatcher::ChangeType type) {
    waiter.Add(tag + ":" + root::to_narrow(std::wstring(FileChangeWatcher::name_of(type))));
  };
}

void Append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

// A modification waits a quarter of a second for more instead of 2 ms, so that a test's burst,
// or a removal right after a write, falls within one window even on a loaded machine.
struct LongModifiedWindow {
  LongModifiedWindow() {
    FileChangeWatcher::hooks hooks;
    hooks.modified_delay_microseconds = 250'000;
    FileChangeWatcher::set_hooks(std::move(hooks));
  }
  ~LongModifiedWindow() { FileChangeWatcher::set_hooks({}); }
};

void Shell(const std::string& command) {
  int status = 0;
  test::run_command(command, &status);
  ASSERT_EQ(status, 0) << command;
}

std::size_t CountOf(const Lines& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// The folder's own batching of the writes cannot matter while the calls are held and the clock
// stands still: a burst ends in one "modified" once its waits run out, and a removal right after
// a write cancels the write's waiting call, which never comes however far the clock goes.
TEST(FileChangeWatcherConcurrency, BurstOfWritesGivesOneModifiedAndRemovalCancelsIt) {
  const std::string dir = Folder("burst");
  Shell("printf 'x' > " + dir + "/a.ini && printf 'x' > " + dir + "/b.ini");
  HeldDeliveries held;
  auto watcher = std::make_shared<FileChangeWatcher>(root::to_wide(dir));
  ChangeWaiter waiter;
  auto a = watcher->watch_file(L"A.INI", Recording(waiter, "a"));
  auto b = watcher->watch_file(L"b.ini", Recording(waiter, "b"));
  // A file created or removed after other changes: its call comes at once and after theirs
  // reached their subscriptions (the folder's notifications keep their order).
  auto mark = watcher->watch_file(L"mark", [&waiter](FileChangeWatcher::ChangeType type) {
    if (type != FileChangeWatcher::ChangeType::modified) waiter.Add("mark");
  });
  const auto settle = [&] {
    const std::string path = dir + "/mark";
    const std::size_t marks = CountOf(waiter.Lines(), "mark");
    if (std::filesystem::exists(path))
      std::filesystem::remove(path);
    else
      Append(path, "");
    held.RunUntil([&] { return CountOf(waiter.Lines(), "mark") > marks; });
  };
  const auto wait_out = [&] {
    for (int wait = 0; wait < 3; ++wait) held.Advance(2000);  // at most three waits
  };
  for (int i = 0; i < 5; ++i) Append(dir + "/a.ini", std::to_string(i));
  settle();
  EXPECT_EQ(waiter.Lines(), (Lines{"mark"}));  // the modification waits
  wait_out();
  EXPECT_EQ(waiter.Lines(), (Lines{"mark", "a:modified"}));
  Shell("printf y >> " + dir + "/b.ini");
  settle();
  wait_out();
  EXPECT_EQ(waiter.Lines(), (Lines{"mark", "a:modified", "mark", "b:modified"}));
  Append(dir + "/b.ini", "z");
  std::filesystem::remove(dir + "/b.ini");
  held.RunUntil([&] { return CountOf(waiter.Lines(), "b:removed") == 1; });
  wait_out();
  EXPECT_EQ(waiter.Lines(), (Lines{"mark", "a:modified", "mark", "b:modified", "b:removed"}));
  // Neither a sub-folder's file nor a temporary renamed onto the name is told; the name is
  // removed, at once.
  Shell("mkdir " + dir + "/sub && printf q > " + dir + "/sub/a.ini && printf 1 > " + dir + "/tmp && mv " + dir +
        "/tmp " + dir + "/a.ini");
  held.RunUntil([&] { return CountOf(waiter.Lines(), "a:removed") == 1; });
  settle();
  wait_out();
  EXPECT_EQ(waiter.Lines(), (Lines{"mark", "a:modified", "mark", "b:modified", "b:removed", "a:removed", "mark"}));
}

// The dispatcher alone, without the folder's own merging of a burst: five modifications in a
// row are one call; the removal after it is delivered at once, and nothing else arrives before
// the dispatcher is gone.
TEST(FileChangeWatcherConcurrency, DispatcherFoldsABurstOfModificationsIntoOneCall) {
  LongModifiedWindow window;
  ChangeWaiter waiter;
  {
    callback_dispatcher dispatcher(Recording(waiter, "a"));
    for (int i = 0; i < 5; ++i) dispatcher.submit(FileChangeWatcher::ChangeType::modified);
    EXPECT_EQ(waiter.WaitFor(1), (Lines{"a:modified"}));
    dispatcher.submit(FileChangeWatcher::ChangeType::removed);
    waiter.WaitFor(2);
  }
  EXPECT_EQ(waiter.Lines(), (Lines{"a:modified", "a:removed"}));
}

// A removal while a modification still waits for more cancels it: the removal is told at once
// and the modification never, not even once the clock has passed the end of its wait; a later
// modification waits and is told as usual.
TEST(FileChangeWatcherConcurrency, DispatcherRemovalCancelsTheWaitingModification) {
  HeldDeliveries held;
  ChangeWaiter waiter;
  callback_dispatcher dispatcher(Recording(waiter, "a"));
  dispatcher.submit(FileChangeWatcher::ChangeType::modified);
  dispatcher.submit(FileChangeWatcher::ChangeType::removed);
  held.RunQueued();
  EXPECT_EQ(waiter.Lines(), (Lines{"a:removed"}));
  held.Advance(2000);
  held.Advance(2000);
  EXPECT_EQ(waiter.Lines(), (Lines{"a:removed"}));
  dispatcher.submit(FileChangeWatcher::ChangeType::modified);
  held.Advance(2000);
  EXPECT_EQ(waiter.Lines(), (Lines{"a:removed", "a:modified"}));
  // An addition cancels a waiting modification as well.
  dispatcher.submit(FileChangeWatcher::ChangeType::modified);
  dispatcher.submit(FileChangeWatcher::ChangeType::added);
  held.RunQueued();
  held.Advance(2000);
  EXPECT_EQ(waiter.Lines(), (Lines{"a:removed", "a:modified", "a:added"}));
}

// A modification waits the shipped 2000 µs; each one that arrives while it waits postpones it by
// another 2000 µs, three waits at most, and the last wait ends in one call however many came.
TEST(FileChangeWatcherConcurrency, DispatcherModificationWaits2000MicrosecondsAndAtMostThreeTimes) {
  HeldDeliveries held;
  ChangeWaiter waiter;
  callback_dispatcher dispatcher(Recording(waiter, "a"));
  const auto modified = [&] { dispatcher.submit(FileChangeWatcher::ChangeType::modified); };
  modified();
  held.Advance(1999);
  EXPECT_TRUE(waiter.Lines().empty());
  held.Advance(1);
  EXPECT_EQ(waiter.Lines(), (Lines{"a:modified"}));
  modified();
  modified();  // during the first wait: a second one follows
  held.Advance(2000);
  modified();  // during the second wait: a third one follows
  held.Advance(2000);
  modified();  // during the third wait: no fourth
  held.Advance(1999);
  EXPECT_EQ(waiter.Lines(), (Lines{"a:modified"}));
  held.Advance(1);
  EXPECT_EQ(waiter.Lines(), (Lines{"a:modified", "a:modified"}));
  held.Advance(2000);
  held.Advance(2000);
  EXPECT_EQ(waiter.Lines().size(), 2u);
}

TEST(FileChangeWatcherConcurrency, TwoSubscribersOfOneFileEachGetEveryChange) {
  const std::string dir = Folder("two");
  auto watcher = std::make_shared<FileChangeWatcher>(root::to_wide(dir));
  ChangeWaiter waiter;
  auto one = watcher->watch_file(L"s.ini", Recording(waiter, "one"));
  auto two = watcher->watch_file(L"s.ini", Recording(waiter, "two"));
  Shell("printf k > " + dir + "/s.ini");
  // The creation at once, the write after the modification's short wait.
  Lines lines = waiter.WaitFor(4);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (Lines{"one:added", "one:modified", "two:added", "two:modified"}));
}

TEST(FileChangeWatcherConcurrency, MissingFolderIsFollowedAsItAppearsLevelByLevel) {
  const std::string base = Folder("level");
  const std::string dir = base + "/x/y/z";
  auto watcher = std::make_shared<FileChangeWatcher>(root::to_wide(dir));
  ChangeWaiter waiter;
  log::test::log_capture capture;
  auto cookie = watcher->watch_file(L"s.ini", Recording(waiter, "s"));
  Shell("mkdir " + base + "/x && mkdir " + base + "/x/y && mkdir " + dir + " && printf 'k=1' > " + dir + "/s.ini");
  const Lines lines = waiter.WaitFor(1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "s:added");
  EXPECT_TRUE(capture.contains("warning", "ReadDirectoryChangesW failed due to non-existent/inaccessible path"));
}

TEST(FileChangeWatcherConcurrency, LostChangesReachEverySubscriptionAsModified) {
  const std::string dir = Folder("lost");
  auto watcher = std::make_shared<FileChangeWatcher>(root::to_wide(dir));
  ChangeWaiter waiter;
  auto a = watcher->watch_file(L"a.ini", Recording(waiter, "a"));
  auto b = watcher->watch_file(L"b.ini", Recording(waiter, "b"));
  platform::testing::failure_scope faults;
  platform::testing::inject_failure("ReadDirectoryChangesW", platform::ERROR_NOTIFY_ENUM_DIR, 1, "/lost");
  Shell("printf 1 > " + dir + "/other.txt");
  Lines lines = waiter.WaitFor(2);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (Lines{"a:modified", "b:modified"}));
}

TEST(FileChangeWatcherConcurrency, FailedRescanWarnsAndRetries) {
  const std::string dir = Folder("rescan");
  ChangeWaiter retries;
  FileChangeWatcher::hooks hooks;
  hooks.before_listing = [](const std::wstring& folder) {
    throw std::filesystem::filesystem_error("directory_iterator::directory_iterator",
                                            std::filesystem::path(root::to_narrow(folder)),
                                            std::make_error_code(std::errc::permission_denied));
  };
  hooks.retry_scheduled = [&](std::int64_t seconds) { retries.Add(std::to_string(seconds)); };
  FileChangeWatcher::set_hooks(std::move(hooks));
  log::test::log_capture capture;
  {
    // Missing at first: the parent watch finds the folder and rescans it.
    auto watcher = std::make_shared<FileChangeWatcher>(root::to_wide(dir + "/later"));
    ChangeWaiter waiter;
    auto cookie = watcher->watch_file(L"s.ini", Recording(waiter, "s"));
    Shell("mkdir " + dir + "/later");
    EXPECT_EQ(retries.WaitFor(1), (Lines{"10"}));
  }
  FileChangeWatcher::set_hooks({});
  EXPECT_TRUE(capture.contains("warning", "rescan of"));
}

TEST(FileChangeWatcherConcurrency, RelativePathIsLoggedOnceAndMadeAbsolute) {
  log::test::log_capture capture;
  FileChangeWatcher watcher(L"relative/dir");
  EXPECT_EQ(watcher.directory().front(), L'/');
  EXPECT_EQ(watcher.directory().substr(watcher.directory().size() - 13), L"/relative/dir");
  EXPECT_EQ(capture.messages("error", "ini_access").size(), 1u);
}

TEST(FileChangeWatcherConcurrency, ReleaseWaitsForTheRunningCallback) {
  const std::string dir = Folder("release");
  auto watcher = std::make_shared<FileChangeWatcher>(root::to_wide(dir));
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false, open = false;
  std::atomic<bool> returned{false};
  auto cookie = watcher->watch_file(L"s.ini", [&](FileChangeWatcher::ChangeType) {
    std::unique_lock guard(lock);
    if (entered) return;
    entered = true;
    changed.notify_all();
    changed.wait(guard, [&] { return open; });
    returned = true;
  });
  Shell("printf 1 > " + dir + "/s.ini");
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return entered; }));
  }
  std::atomic<bool> returned_at_release{false};
  std::thread releaser([&] {
    cookie.reset();
    returned_at_release = returned.load();
  });
  {
    std::lock_guard guard(lock);
    open = true;
    changed.notify_all();
  }
  releaser.join();
  EXPECT_TRUE(returned_at_release.load());
}

TEST(FileChangeWatcherConcurrency, ReportsWhatInotifywaitSees) {
  const std::string dir = Folder("beside");
  const std::string out = test::sandbox_path("inotifywait.out");
  const std::string err = test::sandbox_path("inotifywait.err");
  // In the background, its id printed: the test ends exactly the process it started.
  const int tool = std::stoi(test::run_command("timeout 60 inotifywait -m -e create,delete,moved_to --format '%e %f' " +
                                               dir + " > " + out + " 2> " + err + " & echo $!"));
  while (test::run_command("cat " + err).find("Watches established") == std::string::npos) std::this_thread::yield();
  auto watcher = std::make_shared<FileChangeWatcher>(root::to_wide(dir));
  ChangeWaiter waiter;
  // The modifications of touch may come before or after the removal; the names are compared.
  auto cookie = watcher->watch_file(L"s.ini", [&waiter](FileChangeWatcher::ChangeType type) {
    if (type != FileChangeWatcher::ChangeType::modified)
      waiter.Add("s:" + root::to_narrow(std::wstring(FileChangeWatcher::name_of(type))));
  });
  Shell("touch " + dir + "/s.ini && rm " + dir + "/s.ini && touch " + dir + "/x && mv " + dir + "/x " + dir + "/s.ini");
  // Each change is a task of its own on the shared processor, so they may be told in any order.
  Lines told = waiter.WaitFor(3);
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (Lines{"s:added", "s:removed", "s:removed"}));
  // The other watcher may print its last event after ours was told: ended once it has, or after
  // a generous limit.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (test::read_file(out).find("MOVED_TO s.ini\n") == std::string::npos && std::chrono::steady_clock::now() < limit)
    std::this_thread::yield();
  ::kill(tool, SIGTERM);
  const std::string seen = test::read_file(out);
  for (const char* line : {"CREATE s.ini\n", "DELETE s.ini\n", "MOVED_TO s.ini\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(seen.find(line), std::string::npos) << seen;
  }
}

TEST(FileChangeWatcherConcurrency, RemovedFolderIsWatchedAgainWhenItReturns) {
  const std::string base = Folder("again");
  const std::string dir = base + "/d";
  Shell("mkdir " + dir + " && printf 1 > " + dir + "/s.ini");
  auto watcher = std::make_shared<FileChangeWatcher>(root::to_wide(dir));
  ChangeWaiter waiter;
  auto cookie = watcher->watch_file(L"s.ini", [&waiter](FileChangeWatcher::ChangeType type) {
    if (type != FileChangeWatcher::ChangeType::modified)
      waiter.Add("s:" + root::to_narrow(std::wstring(FileChangeWatcher::name_of(type))));
  });
  Shell("rm -r " + dir);
  EXPECT_EQ(waiter.WaitFor(1), (Lines{"s:removed"}));
  Shell("mkdir " + dir + " && printf 2 > " + dir + "/s.ini");
  const Lines lines = waiter.WaitFor(2);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "s:added");
}

// The folder is replaced by a new one holding the file before the watcher has seen the old one
// go: the read on the reopened folder starts after the file's creation, so only a listing of it
// reports the file.
TEST(FileChangeWatcherConcurrency, FolderReplacedAtOnceReportsTheFileItHolds) {
  const std::string dir = Folder("replaced") + "/d";
  std::filesystem::create_directories(dir);
  auto watcher = std::make_shared<FileChangeWatcher>(root::to_wide(dir));
  ChangeWaiter waiter;
  auto cookie = watcher->watch_file(L"s.ini", [&waiter](FileChangeWatcher::ChangeType type) {
    waiter.Add("s:" + root::to_narrow(std::wstring(FileChangeWatcher::name_of(type))));
  });
  std::filesystem::remove(dir);
  std::filesystem::create_directory(dir);
  Append(dir + "/s.ini", "k=1");
  const Lines lines = waiter.WaitFor(1, std::chrono::seconds(5));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "s:added");
}

}  // namespace
}  // namespace qel::settings_accessor
