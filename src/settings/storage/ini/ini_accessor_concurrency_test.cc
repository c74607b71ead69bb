// The ini accessor on real files: outside edits seen by the watcher, the new file's encoding,
// refused names, writes into missing folders, failed saves, own saves and two processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "log/testing/log_capture.h"
#include "platform/testing/fault_injection.h"
#include "root/exceptions.h"
#include "root/text.h"
#include "sandbox.h"
#include "settings/storage/ini/ini_accessor.h"
#include "settings/storage/testing/change_waiter.h"
#include "settings/storage/testing/held_deliveries.h"
#include "settings/storage/values/value_conversions.h"

namespace qel::settings_accessor {
namespace {

using settings::testing::ChangeWaiter;
using settings_lite::Value;
using Lines = std::vector<std::string>;

// Creates the folder but not the file, so an accessor on the returned path meets a missing file in
// an existing folder. The tests pass different folder names, which keeps one test's saves out of
// the folder another one watches.
std::string IniPath(const std::string& folder, const std::string& name = "settings.ini") {
  std::filesystem::create_directories(test::sandbox_path(folder));
  return test::sandbox_path(folder + "/" + name);
}

// A command that exits with a nonzero status marks the test as failed but does not stop it; the
// output is returned either way, so a later comparison may fail as a consequence.
std::string Sh(const std::string& command) {
  int status = 0;
  std::string out = test::run_command(command, &status);
  EXPECT_EQ(status, 0) << command;
  return out;
}

// Turns each change record into one line of text, such as "modified s/old=5", so that a test can
// compare a whole sequence of reports with a list. The waiter is captured by reference and has to
// be alive whenever a record is delivered.
void Record(IniAccessor& accessor, ChangeWaiter& waiter) {
  accessor.SetChangeCallback(
      [&waiter](ChangeType type, std::wstring_view section, std::wstring_view key, const Value& value) {
        // Indexed by the number of the change type, so the order of these words has to match the
        // order of the enumerators.
        const char* kinds[] = {"added", "modified", "removed"};
        std::string text = std::string(kinds[static_cast<int>(type)]) + " " + root::to_narrow(std::wstring(section)) +
                           "/" + root::to_narrow(std::wstring(key));
        // Only values held as text are appended. A number, list or blob gives the bare name, as in
        // "added a/b/k" for the integer 5, and so do the removals.
        if (value.index() == 7) text += "=" + root::to_narrow(settings_lite::to_value_text(value));
        waiter.Add(text);
      });
}

TEST(IniAccessorConcurrency, OutsideEditsAreReportedAddedModifiedRemovedInThatOrder) {
  const std::string path = IniPath("outside");
  Sh("printf '[s]\\r\\nold=1\\r\\ngone=2\\r\\n' > " + path);
  IniAccessor accessor(root::to_wide(path), 3);
  ChangeWaiter waiter;
  Record(accessor, waiter);
  // This read has to come before the outside edit: it loads the file and starts the watch. The
  // first load is the base for later comparisons and reports nothing itself. Without it the edited
  // file would be the first one seen, and no difference would exist.
  EXPECT_EQ(accessor.Read(L"s", L"old"), Value(std::wstring(L"1")));
  EXPECT_TRUE(waiter.Lines().empty());
  // The rename puts the finished file in place in one step, so the refresh cannot meet half of it.
  // The line ends change from CR LF to LF as well, which must not count as a change of any value.
  Sh("printf '[s]\\nold=5\\nnew=7\\n' > " + path + ".x && mv " + path + ".x " + path);
  // From {old=1, gone=2} to {old=5, new=7}: one record of each kind. The file lists old before
  // new, yet the addition comes first, because the records are grouped by kind.
  EXPECT_EQ(waiter.WaitFor(3), (Lines{"added s/new=7", "modified s/old=5", "removed s/gone"}));
  EXPECT_EQ(accessor.Read(L"s", L"new"), Value(std::wstring(L"7")));
  // A time going back is a change too (it used to be ignored, and the edit lost): a restored
  // backup or a prepared file moved in keeps its own older time.
  Sh("printf '[s]\\nold=9\\n' > " + path + ".y && touch -d '2001-01-01' " + path + ".y && mv " + path + ".y " + path);
  // The waiter keeps the earlier lines, so the count is cumulative: three from the first edit plus
  // two from this one, where old goes from 5 to 9 and new is gone.
  EXPECT_EQ(waiter.WaitFor(5),
            (Lines{"added s/new=7", "modified s/old=5", "removed s/gone", "modified s/old=9", "removed s/new"}));
  EXPECT_EQ(accessor.Read(L"s", L"old"), Value(std::wstring(L"9")));
  Sh("rm " + path);
  // Deleting the file empties the model. Only old was left in it, so exactly one removal follows
  // as the sixth line, and the read below finds no value instead of failing.
  EXPECT_EQ(waiter.WaitFor(6).back(), "removed s/old");
  EXPECT_FALSE(accessor.Read(L"s", L"old"));
}

// Another program's edit that keeps the file's last-write time is still seen: the watcher's
// refresh reads the file whatever its time says. The first edit would be read in any case (the
// time of the first load was not yet confirmed); the second meets a confirmed time. The
// watcher's calls are held, so each edit's call runs, and is looked at, on its own.
TEST(IniAccessorConcurrency, OutsideEditsThatKeepTheWriteTimeAreSeenByTheWatcher) {
  const std::string path = IniPath("kept_time");
  const std::string kept_time = " && touch -d '2020-02-02 02:02:02' ";
  Sh("printf '[s]\\nk=1\\n' > " + path + kept_time + path);
  settings::testing::HeldDeliveries held;
  IniAccessor accessor(root::to_wide(path), 3);
  ChangeWaiter waiter;
  Record(accessor, waiter);
  EXPECT_EQ(accessor.Read(L"s", L"k"), Value(std::wstring(L"1")));
  // Replaced at once, its time already set: the refresh never sees a later time. The rename
  // onto the name is one call.
  const auto replace = [&](const std::string& content) {
    // The time is set on the side file before the rename, and a rename keeps it. Touching the file
    // after the move would leave a moment in which its time is new.
    Sh("printf '" + content + "' > " + path + ".x" + kept_time + path + ".x && mv " + path + ".x " + path);
    // The checks after each replacement look at the lines without waiting, so they rely on the
    // refresh having delivered its records by the time this returns.
    held.RunNext();
  };
  replace("[s]\\nk=2\\n");
  EXPECT_EQ(waiter.Lines(), (Lines{"modified s/k=2"}));
  replace("[s]\\nk=3\\nnew=4\\n");
  EXPECT_EQ(waiter.Lines(), (Lines{"modified s/k=2", "added s/new=4", "modified s/k=3"}));
  EXPECT_EQ(accessor.Read(L"s", L"k"), Value(std::wstring(L"3")));
}

TEST(IniAccessorConcurrency, NewFileStartsWithTheUtf8MarkAndOwnSaveLogsNoDeletion) {
  const std::string path = IniPath("fresh");
  log::test::log_capture capture;
  {
    IniAccessor accessor(root::to_wide(path), 3);
    ChangeWaiter waiter;
    Record(accessor, waiter);
    accessor.Write(L"a/b", L"k", Value(std::int32_t{5}));
    // The stored value already equals this one, so the second write adds no record and the list
    // below holds a single line.
    accessor.Write(L"a/b", L"k", Value(std::int32_t{5}));
    EXPECT_EQ(waiter.Lines(), (Lines{"added a/b/k"}));
    // The section written as a/b is found as a.b, since both spellings name the same nested
    // section. The integer comes back as text: the file keeps no type for it.
    EXPECT_EQ(accessor.Read(L"a.b", L"k"), Value(std::wstring(L"5")));
    // The first three bytes of the file are the UTF-8 byte order mark; the line end in the
    // expected text comes from xxd.
    EXPECT_EQ(Sh("xxd -p -l 3 " + path), "efbbbf\n");
    accessor.Write(L"a", L"j", Value(std::wstring(L"x")));
  }
  // Checked after the accessor is gone, so that its whole life is covered, including its end. Each
  // save replaces the file under its name, which the watcher could take for a deletion.
  EXPECT_FALSE(capture.contains("warning", "as deleted or renamed"));
}

TEST(IniAccessorConcurrency, RefusedNamesMissingFoldersAndFailedSavesLeaveTheModelAsTheFile) {
  const std::string path = IniPath("faults");
  IniAccessor accessor(root::to_wide(path), 3);
  accessor.Write(L"s", L"k", Value(std::wstring(L"1")));
  // One key for each refused form: an equals sign inside, a blank in front and a blank at the end.
  // Read back from a line of the file, each would give a different key.
  const struct { const wchar_t* key; } refused[] = {{L"a=b"}, {L" lead"}, {L"trail "}};
  for (const auto& item : refused) {
    SCOPED_TRACE(root::to_narrow(item.key));
    try {
      accessor.Write(L"s", item.key, Value(std::wstring(L"v")));
      ADD_FAILURE() << "accepted";
    } catch (const exceptions::error& error) {
      EXPECT_EQ(error.code(), 87);
    }
  }
  {
    // The failure applies only within this block, so the reads below and the second accessor work
    // on real files again.
    platform::testing::failure_scope faults;
    // The path filter has a dot before the file name, so it matches the temporary file of a save
    // and not settings.ini itself. The refresh before the save therefore succeeds, and the failure
    // comes when the model has already been changed.
    platform::testing::inject_failure("CreateFileW", 112, 1, "/.settings.ini.");
    EXPECT_THROW(accessor.Write(L"s", L"k", Value(std::wstring(L"2"))), exceptions::error);
  }
  // The value 2 was in the model when the save failed. Had it not been put back, this read would
  // answer 2 while the file still holds 1.
  EXPECT_EQ(accessor.Read(L"s", L"k"), Value(std::wstring(L"1")));
  // A single key shows that none of the three refused names was left behind in the model.
  EXPECT_EQ(accessor.Enumerate(L"s"), (std::vector<std::wstring>{L"k"}));

  // The path is built without IniPath, so the folder does not exist. A write then fails with code
  // 3 instead of creating it and reports no change, while a read treats the same state as an empty
  // store.
  IniAccessor missing(root::to_wide(test::sandbox_path("nowhere/settings.ini")), 3);
  ChangeWaiter waiter;
  Record(missing, waiter);
  try {
    missing.Write(L"s", L"k", Value(std::wstring(L"1")));
    ADD_FAILURE() << "a write into a missing folder succeeded";
  } catch (const exceptions::error& error) {
    EXPECT_EQ(error.code(), 3);
  }
  EXPECT_TRUE(waiter.Lines().empty());
  EXPECT_FALSE(missing.Read(L"s", L"k"));
}

// Each child adds its own keys, one write at a time, interleaved with the other. Its watched
// variant, with two processes whose stores watch the file, and with coarse file times, is
// IniAccessorTwoProcessesConcurrency (ini_accessor_writers_test.cc).
TEST(IniAccessorConcurrency, TwoProcessesAddingKeysLoseNone) {
  const std::string path = IniPath("two");
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int failures = 0;
      {
        IniAccessor accessor(root::to_wide(path), 3);
        // Without a watch, a child learns of the other's keys only through the refresh at the
        // start of its own write, made under the exclusive lock. Reading before the lock was taken
        // would let one child save over the other's key.
        accessor.StopWatching();
        accessor.StopNotifying();
        for (int i = 0; i < 200; ++i) {
          try {
            // The names carry the child's number, p0_0 to p0_199 and p1_0 to p1_199, so the two
            // sets never overlap and every missing key is a lost write.
            accessor.Write(L"s", L"p" + std::to_wstring(child) + L"_" + std::to_wstring(i), Value(std::int32_t{i}));
          } catch (...) {
            // An exception must not leave the child's code, or the forked copy would carry on
            // inside the test framework. It is counted and reaches the parent as the exit status.
            ++failures;
          }
        }
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Counted by a separate parser, so that a fault shared by the accessor's reading and writing
  // cannot hide. By default configparser also refuses a key that occurs twice in a section.
  const std::string count =
      Sh("python3 -c \"import configparser,sys; c=configparser.ConfigParser(); c.read_file(open(sys.argv[1], "
         "encoding='utf-8-sig')); print(len(c['s']))\" " +
         path);
  // Two children with 200 keys each.
  EXPECT_EQ(count, "400\n");
}

TEST(IniAccessorConcurrency, KilledWriterNeverLeavesAPartialFile) {
  const std::string path = IniPath("kill");
  const pid_t pid = ::fork();
  if (pid == 0) {
    IniAccessor accessor(root::to_wide(path), 3);
    accessor.StopWatching();
    accessor.StopNotifying();
    // Every key gets the same value of forty letters, so whatever moment the reader catches, one
    // constant tells a whole value from a cut one.
    for (int i = 0; i < 1000; ++i) accessor.Write(L"s", L"k" + std::to_wstring(i % 50), Value(std::wstring(40, L'v')));
    ::_exit(0);
  }
  // Every state the reader meets parses whole; the writer dies somewhere in the middle.
  const std::string reader =
      "python3 -c \"import configparser,sys,os\nn=0\nfor _ in range(300):\n  if not os.path.exists(sys.argv[1]): "
      "continue\n  c=configparser.ConfigParser(); c.read_file(open(sys.argv[1], encoding='utf-8-sig'))\n  "
      "assert all(v=='" +
      std::string(40, 'v') +
      "' for v in c['s'].values()) if c.has_section('s') else True\n  "
      "n+=1\nprint('ok')\" " +
      path;
  EXPECT_EQ(Sh(reader), "ok\n");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Read again once the writer has been killed and reaped: whatever it was doing at that point,
  // the file under the real name must still parse.
  EXPECT_EQ(Sh(reader), "ok\n");
}

TEST(IniAccessorConcurrency, LockHeldByAnotherProcessBlocksAWrite) {
  const std::string path = IniPath("held");
  Sh("printf '[s]\\nk=1\\n' > " + path);
  // The holder keeps an exclusive lock until it reads a line from its input.
  FILE* holder = ::popen(("python3 -c \"import fcntl,sys; f=open(sys.argv[1],'r+'); fcntl.lockf(f, fcntl.LOCK_EX); "
                          "print('locked', flush=True); sys.stdin.readline()\" " +
                          path + " > " + test::sandbox_path("held.out"))
                             .c_str(),
                         "w");
  ASSERT_NE(holder, nullptr);
  // A holder that could not start (no python3, a full disk) ends the test, not the run.
  const auto given_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The holder prints only after it has the lock, so any output means the lock is held. The
  // fallback to true keeps Sh from recording a failure while the output file does not exist yet.
  while (Sh("cat " + test::sandbox_path("held.out") + " 2>/dev/null || true").empty()) {
    if (std::chrono::steady_clock::now() > given_up) {
      ::pclose(holder);
      FAIL() << "the holder never took its lock";
    }
    std::this_thread::yield();
  }
  std::atomic<bool> written{false};
  // The write blocks, so it needs its own thread. The lock needs its own process: POSIX record
  // locks belong to a process and would not hold back another thread of the same one.
  std::thread writer([&] {
    IniAccessor accessor(root::to_wide(path), 3);
    accessor.StopWatching();
    accessor.StopNotifying();
    accessor.Write(L"s", L"k", Value(std::wstring(L"2")));
    written = true;
  });
  // The write is still waiting while the holder has not been told to go.
  const std::string before = test::read_file(path);
  EXPECT_FALSE(written.load());
  // The line ends the holder's wait; its exit then drops the lock. Closing the pipe waits for that
  // exit, after which the writer can be joined.
  std::fputs("go\n", holder);
  ::pclose(holder);
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(before, "[s]\nk=1\n");
  EXPECT_NE(test::read_file(path).find("k=2"), std::string::npos);
}

TEST(IniAccessorConcurrency, OwnWritesAndDeletionsReportTheirRecords) {
  const std::string path = IniPath("own");
  IniAccessor accessor(root::to_wide(path), 3);
  ChangeWaiter waiter;
  Record(accessor, waiter);
  const settings_lite::Blob blob{1, 2, 3};
  accessor.Write(L"s", L"t", Value(std::wstring(L"1")));
  accessor.Write(L"s", L"t", Value(true));  // converts equal: nothing
  accessor.Write(L"s", L"list", Value(settings_lite::StringList{L"a", L"b"}));
  accessor.Write(L"s", L"list", Value(settings_lite::StringList{L"a", L"b"}));  // a list never compares equal
  accessor.Write(L"s", L"blob", Value(blob));
  // A line feed in a key is not refused but dropped in the stored name. The record still carries
  // the key as it was passed, while reads and the enumeration know it only as linefeed.
  accessor.Write(L"s", L"line\nfeed", Value(std::wstring(L"v")));
  accessor.Write(L"a/b", L"nested", Value(std::wstring(L"n")));
  accessor.Write(L"a", L"top", Value(std::wstring(L"t")));
  EXPECT_EQ(accessor.Read(L"s", L"blob"), Value(blob));
  EXPECT_EQ(accessor.Read(L"s", L"linefeed"), Value(std::wstring(L"v")));
  EXPECT_FALSE(accessor.Read(L"s", L"line\nfeed"));
  EXPECT_EQ(accessor.Read(L"a.b", L"nested"), Value(std::wstring(L"n")));
  // Deleting a key that does not exist still reports a removal, so subscribers can receive one for
  // a key they never saw.
  accessor.DeleteKey(L"s", L"never");
  // Takes the nested section a/b along with a, and reports the nested key before the one directly
  // in a.
  accessor.DeleteSection(L"a");
  EXPECT_EQ(waiter.Lines(),
            (Lines{"added s/t=1", "added s/list", "modified s/list", "added s/blob", "added s/line\nfeed=v",
                   "added a/b/nested=n", "added a/top=t", "removed s/never", "removed a/b/nested", "removed a/top"}));
  // The names come back in alphabetical order, not in the order they were written, which began
  // with t.
  EXPECT_EQ(accessor.Enumerate(L"s"), (std::vector<std::wstring>{L"blob", L"linefeed", L"list", L"t"}));
}

TEST(IniAccessorConcurrency, MissingFileIsLoggedOnceAndStoppedAccessorsReadTheFile) {
  const std::string path = IniPath("stop");
  log::test::log_capture capture;
  IniAccessor accessor(root::to_wide(path), 3);
  EXPECT_FALSE(accessor.Read(L"s", L"k"));
  EXPECT_FALSE(accessor.Read(L"s", L"k"));
  // The first read logs the missing file and the second adds nothing, so polling an absent store
  // does not fill the log.
  EXPECT_EQ(capture.messages("warning", "ini_access").size(), 1u);
  accessor.StopNotifying();
  accessor.StopWatching();
  Sh("printf '[s]\\nk=4\\n' > " + path);
  // With the watch stopped, nothing announces the new file. The read has to go to the file itself,
  // or it would repeat the empty answer from before.
  EXPECT_EQ(accessor.Read(L"s", L"k"), Value(std::wstring(L"4")));
}

TEST(IniAccessorConcurrency, WatchedReadOpensNoFile) {
  const std::string path = IniPath("counted");
  Sh("printf '[s]\\nk=1\\n' > " + path);
  IniAccessor accessor(root::to_wide(path), 3);
  EXPECT_EQ(accessor.Read(L"s", L"k"), Value(std::wstring(L"1")));
  // Created after the first read, whose load has to open the file, so that only the later calls
  // are counted. Those are answered from the model for as long as the watch runs.
  platform::testing::call_counter opens("CreateFileW", "counted/settings.ini");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(accessor.Read(L"s", L"k"), Value(std::wstring(L"1")));
  EXPECT_EQ(accessor.Enumerate(L"s"), (std::vector<std::wstring>{L"k"}));
  EXPECT_EQ(opens.count(), 0);
}

TEST(IniAccessorConcurrency, AccessMaskIsChecked) {
  const std::string path = IniPath("mask");
  // The mask is 1 for reading and 2 for writing; the other tests pass 3 for both. No file exists
  // here, so an unchecked read would succeed as an empty store and the refusal can only come from
  // the mask.
  IniAccessor read_only(root::to_wide(path), 1);
  IniAccessor write_only(root::to_wide(path), 2);
  const std::string refused_write = "Attempt to write to ini file '" + path + "' without write access";
  const std::string refused_read = "Attempt to read to ini file '" + path + "' without read access";
  const struct {
    const char* name;
    std::function<void()> call;
    const std::string& message;
  } cases[] = {
      {"write", [&] { read_only.Write(L"s", L"k", Value(std::wstring(L"v"))); }, refused_write},
      {"delete key", [&] { read_only.DeleteKey(L"s", L"k"); }, refused_write},
      {"delete section", [&] { read_only.DeleteSection(L"s"); }, refused_write},
      {"read", [&] { write_only.Read(L"s", L"k"); }, refused_read},
      {"enumerate", [&] { write_only.Enumerate(L"s"); }, refused_read},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    try {
      item.call();
      ADD_FAILURE() << "allowed";
    } catch (const exceptions::error& error) {
      EXPECT_EQ(error.code(), 5);
      // The whole message is compared, path included, so a change of wording in the accessor has
      // to be made here too.
      EXPECT_EQ(std::string(error.what()), item.message);
    }
  }
}

}  // namespace
}  // namespace qel::settings_accessor
