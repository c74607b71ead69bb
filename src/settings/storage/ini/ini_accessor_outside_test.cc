// Other programs' files under an ini store: one rewritten in place while this process writes
// (no lock, a pause between its parts that the test holds), files the load cannot keep whole
// (other encodings, line ends, bytes and lines), a store moved away and linked back, and values
// that the file could not give back as written. The other program is a real process (a shell
// step or Python's own file calls); where a moment must be certain its pause goes through a pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sysinfoapi.h"
#include "platform/testing/fault_injection.h"
#include "root/exceptions.h"
#include "root/text.h"
#include "sandbox.h"
#include "settings/storage/ini/ini_accessor.h"
#include "settings/storage/testing/change_waiter.h"
#include "settings/storage/testing/held_deliveries.h"
#include "settings/storage/testing/ini_files.h"
#include "settings/storage/testing/writer_process.h"
#include "settings/storage/values/value_conversions.h"

// Its own namespace: the unity build compiles it beside the other tests of the folder.
namespace qel::settings_accessor::outside_test {
namespace {

using namespace std::chrono_literals;
using settings::testing::ChangeWaiter;
using settings::testing::IniFolder;
using settings::testing::IniHooksScope;
using settings::testing::InPlaceWriter;
using settings::testing::KeysOf;
using settings::testing::RecordChanges;
using settings::testing::Sh;
using settings::testing::WriterProcess;
using settings_lite::Value;
using Lines = std::vector<std::string>;

constexpr int kKeys = 61;

// The file another program writes: one section of 61 keys, each value `value` and its number.
// 0..99 as two digits ("07").
std::string TwoDigits(int i) { return {static_cast<char>('0' + i / 10), static_cast<char>('0' + i % 10)}; }

std::string KeysFile(const std::string& value) {
  std::string text = "[s]\r\n";
  for (int i = 0; i < kKeys; ++i) {
    const std::string number = TwoDigits(i);
    text += "k" + number + "=" + value + " " + number + "\r\n";
  }
  return text;
}

// What Python reads from a file of KeysFile(value), plus `extra` ("name=value" entries).
std::string KeysOfFile(const std::string& value, std::vector<std::string> extra = {}) {
  for (int i = 0; i < kKeys; ++i) {
    const std::string number = TwoDigits(i);
    extra.push_back("k" + number + "=" + value + " " + number);
  }
  std::sort(extra.begin(), extra.end());
  std::string joined;
  for (const std::string& entry : extra) joined += (joined.empty() ? "" : " ") + entry;
  return joined + "\n";
}

// 45 % of the file, which ends within a line.
std::size_t FortyFivePercent(const std::string& content) {
  const std::size_t cut = content.size() * 45 / 100;
  EXPECT_NE(content[cut - 1], '\n');
  return cut;
}

Value Text(const char* text) { return Value(root::to_wide(std::string(text))); }

std::int32_t CodeOf(const std::function<void()>& operation, std::string* message = nullptr) {
  try {
    operation();
  } catch (const exceptions::error& error) {
    if (message != nullptr) *message = error.what();
    return error.code();
  }
  return 0;
}

std::shared_ptr<IniAccessor> Unwatched(const std::string& path) {
  auto accessor = std::make_shared<IniAccessor>(root::to_wide(path), 3);
  accessor->StopWatching();
  accessor->StopNotifying();
  return accessor;
}

// Another program rewrites the file in place (truncate, 45 % or nothing, pause, the rest) while
// this one writes a key. The write waits for the rest, whose arrival the settle waits of the
// write decide (the other program's pause ends once they add up to it): its save keeps all 61
// keys. With the waits of the old refresh (none), the save took the half file and 33 keys, or
// all 61, went into the replaced file.
TEST(IniAccessorOutsideConcurrency, AWriteDuringAnotherProgramsPauseKeepsAllItsKeys) {
  const struct {
    const char* name;
    bool truncated_only;
    std::chrono::milliseconds pause;
  } cases[] = {{"right after the truncate", true, 0ms},
               {"45 % written, 50 ms", false, 50ms},
               {"45 % written, 200 ms", false, 200ms}};
  int run = 0;
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const std::string folder = IniFolder("pause/" + std::to_string(run++));
    const std::string path = folder + "/settings.ini";
    test::write_file(path, KeysFile("old"));
    const std::string content = test::write_file(folder + "/content", KeysFile("new"));
    const auto accessor = Unwatched(path);
    EXPECT_EQ(accessor->Read(L"s", L"k60"), Text("old 60"));
    InPlaceWriter* writer = nullptr;
    std::chrono::milliseconds waited{0};
    IniHooksScope hooks([&](std::chrono::milliseconds wait) {
      waited += wait;
      if (waited >= item.pause) writer->Finish();
    });
    InPlaceWriter other(path, content, item.truncated_only ? 0 : FortyFivePercent(KeysFile("new")));
    writer = &other;
    ASSERT_TRUE(other.Paused());
    EXPECT_EQ(CodeOf([&] { accessor->Write(L"s", L"ours", Value(std::int32_t{1})); }), 0);
    EXPECT_TRUE(other.Finished());
    EXPECT_GE(waited, item.pause);
    EXPECT_EQ(KeysOf(path, "s"), KeysOfFile("new", {"ours=1"}));
  }
}

// A file still half written once the waits (about a second: the shipped steps are pinned here)
// are over is not saved over: the write fails with 32 and the other program's bytes stay as it
// left them; reads of that store answer what was read before it began (no key missing, nothing
// reported removed). Once it has finished, the next write keeps every key.
TEST(IniAccessorOutsideConcurrency, AFileStillBeingWrittenAfterTheWaitsIsNotSavedOver) {
  const std::vector<std::chrono::milliseconds> kShippedWaits = {10ms, 20ms, 40ms, 80ms, 150ms, 200ms, 250ms, 250ms};
  for (const bool truncated_only : {false, true}) {
    SCOPED_TRACE(truncated_only ? "truncated" : "45 % written");
    const std::string folder = IniFolder(std::string("still/") + (truncated_only ? "empty" : "half"));
    const std::string path = folder + "/settings.ini";
    test::write_file(path, KeysFile("old"));
    const std::string content = test::write_file(folder + "/content", KeysFile("new"));
    const std::size_t cut = truncated_only ? 0 : FortyFivePercent(KeysFile("new"));
    const auto accessor = Unwatched(path);
    ChangeWaiter reports;
    RecordChanges(*accessor, reports);
    EXPECT_EQ(accessor->Read(L"s", L"k60"), Text("old 60"));
    std::vector<std::chrono::milliseconds> waits;
    IniHooksScope hooks([&](std::chrono::milliseconds wait) { waits.push_back(wait); });
    InPlaceWriter other(path, content, cut);
    ASSERT_TRUE(other.Paused());
    std::string message;
    EXPECT_EQ(CodeOf([&] { accessor->Write(L"s", L"ours", Value(std::int32_t{1})); }, &message), 32);
    EXPECT_NE(message.find("another program is still writing it"), std::string::npos) << message;
    EXPECT_EQ(waits, kShippedWaits);
    EXPECT_EQ(test::read_file(path), KeysFile("new").substr(0, cut));
    waits.clear();
    EXPECT_EQ(accessor->Read(L"s", L"k60"), Text("old 60"));
    EXPECT_EQ(waits, kShippedWaits);  // the read looked again, and waited as long
    EXPECT_EQ(reports.Lines(), Lines{});
    other.Finish();
    EXPECT_EQ(CodeOf([&] { accessor->Write(L"s", L"ours", Value(std::int32_t{1})); }), 0);
    EXPECT_EQ(KeysOf(path, "s"), KeysOfFile("new", {"ours=1"}));
    for (const std::string& line : reports.Lines()) EXPECT_EQ(line.rfind("removed", 0), std::string::npos) << line;
  }
}

// Counts the settle waits, from whatever thread a refresh runs on.
class WaitCounter {
 public:
  void Count() {
    std::lock_guard guard(lock_);
    ++count_;
    changed_.notify_all();
  }
  // Whether `count` waits came within 20 s.
  bool WaitFor(int count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 20s, [&] { return count_ >= count; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int count_ = 0;
};

// The watcher's refresh of a file being rewritten: nothing is reported until it is whole, and
// then only what changed (the old refresh told every watcher 33 keys removed, then added back).
// The read that follows the watcher's refresh takes the store's lock after it gave up.
TEST(IniAccessorOutsideConcurrency, AWatchersReloadOfAFileBeingWrittenReportsOnlyTheFinishedChange) {
  const std::string folder = IniFolder("reload");
  const std::string path = folder + "/settings.ini";
  test::write_file(path, KeysFile("v"));
  std::string edited = KeysFile("v");
  edited.replace(edited.find("k05=v 05"), 8, "k05=w 05");
  const std::string content = test::write_file(folder + "/content", edited);
  IniAccessor accessor(root::to_wide(path), 3);
  ChangeWaiter reports;
  RecordChanges(accessor, reports);
  EXPECT_EQ(accessor.Read(L"s", L"k60"), Text("v 60"));
  WaitCounter waits;
  IniHooksScope hooks([&](std::chrono::milliseconds) { waits.Count(); });
  InPlaceWriter other(path, content, FortyFivePercent(edited));
  ASSERT_TRUE(other.Paused());
  ASSERT_TRUE(waits.WaitFor(8)) << "the watcher's refresh did not wait";
  EXPECT_EQ(accessor.Read(L"s", L"k60"), Text("v 60"));  // it looks again, and keeps the old
  EXPECT_EQ(reports.Lines(), Lines{});
  other.Finish();
  EXPECT_EQ(reports.WaitFor(1), (Lines{"modified s/k05=w 05"}));
  EXPECT_EQ(accessor.Read(L"s", L"k05"), Text("w 05"));
}

// A store's first read of a file being written has nothing to keep: it fails rather than answer
// "missing" for keys the file is about to hold.
TEST(IniAccessorOutsideConcurrency, AFirstReadOfAFileBeingWrittenFailsRatherThanAnswerMissing) {
  const std::string folder = IniFolder("first");
  const std::string path = folder + "/settings.ini";
  test::write_file(path, KeysFile("old"));
  const std::string content = test::write_file(folder + "/content", KeysFile("new"));
  IniHooksScope hooks([](std::chrono::milliseconds) {});
  InPlaceWriter other(path, content, FortyFivePercent(KeysFile("new")));
  ASSERT_TRUE(other.Paused());
  const auto accessor = Unwatched(path);
  EXPECT_EQ(CodeOf([&] { accessor->Read(L"s", L"k00"); }), 32);
  other.Finish();
  EXPECT_EQ(accessor->Read(L"s", L"k60"), Text("new 60"));
}

// A file that still ends within a line after the waits is another program's finished file
// (written without a last line end) once its last write is 5 s old: it is read and written.
// Younger, it is still being written. The clock is the test's, at the boundary.
TEST(IniAccessorOutsideConcurrency, AFileCutWithinALineCountsAsFinishedFiveSecondsAfterItsLastWrite) {
  const std::string path = IniFolder("finished") + "/settings.ini";
  test::write_file(path, "[s]\r\nk=1\r\nj=2");
  const std::uint64_t written = detail::locked_ini_file::stamp_at(root::to_wide(path))->write_time;
  std::uint64_t now = written + 49'999'999;  // 100-ns units: 5 s less one
  IniHooksScope hooks([](std::chrono::milliseconds) {}, [&] { return now; });
  const auto accessor = Unwatched(path);
  EXPECT_EQ(CodeOf([&] { accessor->Read(L"s", L"k"); }), 32);
  now = written + 50'000'000;
  EXPECT_EQ(accessor->Read(L"s", L"j"), Text("2"));
  accessor->Write(L"s", L"ours", Value(std::int32_t{3}));
  EXPECT_EQ(KeysOf(path, "s"), "j=2 k=1 ours=3\n");
}

// The file grows while it is read (another program appends a line): the read saw only a part, so
// the refresh looks again before the write saves; the appended line is kept.
TEST(IniAccessorOutsideConcurrency, AFileThatGrewWhileItWasReadIsReadAgainBeforeTheSave) {
  const std::string path = IniFolder("grew") + "/settings.ini";
  test::write_file(path, "[s]\r\nk=1\r\n");
  const auto accessor = Unwatched(path);
  EXPECT_EQ(accessor->Read(L"s", L"k"), Text("1"));
  int waits = 0;
  IniHooksScope hooks([&](std::chrono::milliseconds) { ++waits; });
  platform::testing::failure_scope faults;
  platform::testing::inject_action(
      "ReadFile", [&] { std::ofstream(path, std::ios::app | std::ios::binary) << "added=2\r\n"; }, 1,
      "grew/settings.ini");
  accessor->Write(L"s", L"ours", Value(std::int32_t{3}));
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(KeysOf(path, "s"), "added=2 k=1 ours=3\n");
}

// Files another program planted, then one key written by this one: each keeps every key byte for
// byte, or the write is refused with 13 and the file is untouched. Only what the load drops or
// replaces refuses (a comment is understood, and not kept).
TEST(IniAccessorOutsideConcurrency, APlantedFileIsKeptKeyForKeyOrNotWrittenAtAll) {
  const struct {
    const char* name;
    std::string planted;
    bool refused;
    const char* kept;  // the keys a written file holds, as Python reads them (with ours)
  } cases[] = {
      {"UTF-16LE without a mark", std::string("[\0s\0]\0\r\0\n\0k\0=\0\xE9\0\r\0\n\0", 18), true, ""},
      {"lines ended by CR alone", "[s]\rk=1\rj=two words\r", false, "j=two words k=1 ours=1\n"},
      {"a Latin-1 byte in a value", "[s]\nk=caf\xE9\n", true, ""},
      {"a header with a blank at an edge", "[s]\nk=1\n[t] \nj=2\n", true, ""},
      {"a key before the first section", "top=1\n[s]\nk=1\n", true, ""},
      {"a line without \"=\"", "[s]\nk=1\njust words\n", true, ""},
      {"a key given again with another value", "[s]\nk=1\nk=2\n", true, ""},
      {"comments", "; a comment\n[s]\n# another\nk=1\n", false, "k=1 ours=1\n"},
      {"UTF-16LE with its mark", std::string("\xFF\xFE[\0s\0]\0\n\0k\0=\0\xE9\0\n\0", 18), false,
       "k=\xC3\xA9 ours=1\n"},
  };
  int run = 0;
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const std::string path = IniFolder("planted/" + std::to_string(run++)) + "/settings.ini";
    test::write_file(path, item.planted);
    const auto accessor = Unwatched(path);
    std::string message;
    const std::int32_t code = CodeOf([&] { accessor->Write(L"s", L"ours", Value(std::int32_t{1})); }, &message);
    if (item.refused) {
      EXPECT_EQ(code, 13);
      EXPECT_NE(message.find("is not written: its line"), std::string::npos) << message;
      EXPECT_EQ(test::read_file(path), item.planted);
    } else {
      EXPECT_EQ(code, 0) << message;
      if (item.planted[0] == '\xFF') {
        EXPECT_EQ(Sh("iconv -f UTF-16 -t UTF-8 '" + path +
                     "' | python3 -c \"import configparser,sys; "
                     "c=configparser.ConfigParser(); c.optionxform=str; c.read_file(sys.stdin); "
                     "print(' '.join(sorted(k+'='+v for k,v in c['s'].items())))\""),
                  item.kept);
      } else {
        EXPECT_EQ(KeysOf(path, "s"), item.kept);
      }
    }
  }
}

// The refusal reaches a writer of the settings module as the status of its write.
TEST(IniAccessorOutsideConcurrency, AWriteOfTheModuleOverAFileTheLoadCannotKeepAnswers13) {
  const std::string ini = IniFolder("planted_module/data");
  test::write_file(ini + "/settings.ini", "[Common]\nk=caf\xE9\n");
  WriterProcess ours(ini, IniFolder("planted_module/Setup"));
  ASSERT_TRUE(ours.Started());
  EXPECT_EQ(ours.Ask("set wzcfg://settings/Common/Ours 1"), "13");
  EXPECT_EQ(test::read_file(ini + "/settings.ini"), "[Common]\nk=caf\xE9\n");
}

// mv settings.ini elsewhere; ln -s: the store is refused with 1920 and a message that says a link
// is not followed, its reads fail with the same (never "not set"), and the link and its target
// are left as they were. A fresh process's module answers 1920 too, where it answered 3.
TEST(IniAccessorOutsideConcurrency, AStoreReachedThroughALinkIsRefusedAndNeverReadAsNotSet) {
  const std::string ini = IniFolder("linked/data");
  const std::string target = IniFolder("linked/elsewhere") + "/settings.ini";
  test::write_file(target, "[Common]\r\nk=7\r\n");
  Sh("ln -s '" + target + "' '" + ini + "/settings.ini'");
  const auto accessor = Unwatched(ini + "/settings.ini");
  std::string message;
  EXPECT_EQ(CodeOf([&] { accessor->Read(L"Common", L"k"); }, &message), 1920);
  EXPECT_NE(message.find("is a symbolic link, which is not followed"), std::string::npos) << message;
  EXPECT_EQ(CodeOf([&] { accessor->Write(L"Common", L"ours", Value(std::int32_t{1})); }), 1920);
  EXPECT_EQ(CodeOf([&] { accessor->Enumerate(L"Common"); }), 1920);
  WriterProcess fresh(ini, IniFolder("linked/Setup"));
  ASSERT_TRUE(fresh.Started());
  EXPECT_EQ(fresh.Ask("get wzcfg://settings/Common/k"), "1920 ");
  EXPECT_EQ(fresh.Ask("set wzcfg://settings/Common/ours 1"), "1920");
  EXPECT_EQ(Sh("readlink '" + ini + "/settings.ini'"), target + "\n");
  EXPECT_EQ(test::read_file(target), "[Common]\r\nk=7\r\n");
  // A link to nothing is not followed either: nothing is made where it points.
  Sh("ln -sfn '" + ini + "/nowhere.ini' '" + ini + "/settings.ini'");
  EXPECT_EQ(CodeOf([&] { accessor->Write(L"Common", L"ours", Value(std::int32_t{1})); }), 1920);
  EXPECT_FALSE(std::filesystem::exists(ini + "/nowhere.ini"));
}

// A watched store whose watcher refresh failed keeps no model it can trust: its reads read the
// file, and fail as the refresh did, rather than answer what the file held before. Here the file
// is moved away and linked back while watched; the watcher's call is run here.
TEST(IniAccessorOutsideConcurrency, AWatchedStoreWhoseRefreshFailedFailsItsReadsToo) {
  const std::string ini = IniFolder("linked_watched/data");
  const std::string target = IniFolder("linked_watched/elsewhere") + "/settings.ini";
  test::write_file(ini + "/settings.ini", "[Common]\r\nk=7\r\n");
  settings::testing::HeldDeliveries held;
  IniAccessor accessor(root::to_wide(ini + "/settings.ini"), 3);
  EXPECT_EQ(accessor.Read(L"Common", L"k"), Text("7"));
  Sh("mv '" + ini + "/settings.ini' '" + target + "' && ln -s '" + target + "' '" + ini + "/settings.ini'");
  held.RunNext();  // the link's arrival (the move out of the folder is no call)
  EXPECT_EQ(CodeOf([&] { accessor.Read(L"Common", L"k"); }), 1920);
}

// A watched store whose watcher refresh met a file still being written reads it again: once its
// last write is 5 s old, a file that still ends within a line is read as a finished one, though
// no change comes to tell the watcher. The watcher's calls are held: one runs (and gives up),
// the rest never do.
TEST(IniAccessorOutsideConcurrency, AWatchedStoreThatMetAnUnfinishedFileReadsItOnceItCountsAsFinished) {
  const std::string path = IniFolder("unfinished_watched") + "/settings.ini";
  test::write_file(path, "[s]\r\nk=1\r\n");
  settings::testing::HeldDeliveries held;
  std::uint64_t shift = 0;
  int waits = 0;
  IniHooksScope hooks([&](std::chrono::milliseconds) { ++waits; },
                      [&] {
                        platform::FILETIME system{};
                        platform::GetSystemTimeAsFileTime(&system);
                        return ((static_cast<std::uint64_t>(system.dwHighDateTime) << 32) | system.dwLowDateTime) +
                               shift;
                      });
  IniAccessor accessor(root::to_wide(path), 3);
  EXPECT_EQ(accessor.Read(L"s", L"k"), Text("1"));
  test::write_file(path, "[s]\r\nk=2\r\nj=3");
  // The modification's call comes once its wait is over (the clock is the test's).
  for (int step = 0; step < 10'000 && waits == 0; ++step) held.Advance(2000);
  ASSERT_GE(waits, 8) << "the watcher's refresh did not wait";
  shift = 50'000'000;  // 5 s
  EXPECT_EQ(accessor.Read(L"s", L"j"), Text("3"));
  EXPECT_EQ(accessor.Read(L"s", L"k"), Text("2"));
}

// Any other failure to read the store is the read's too, not a value not set.
TEST(IniAccessorOutsideConcurrency, AStoreThatCannotBeReadFailsItsReads) {
  const std::string path = IniFolder("unreadable") + "/settings.ini";
  test::write_file(path, "[s]\r\nk=1\r\n");
  const auto accessor = Unwatched(path);
  platform::testing::failure_scope faults;
  platform::testing::inject_failure("CreateFileW", 5, 1, "unreadable/settings.ini");
  EXPECT_EQ(CodeOf([&] { accessor->Read(L"s", L"k"); }), 5);
  EXPECT_EQ(accessor->Read(L"s", L"k"), Text("1"));
  // A FIFO in the file's place is no file: refused with 5, and no open waits for a writer.
  const std::string fifo = IniFolder("fifo") + "/settings.ini";
  Sh("mkfifo '" + fifo + "'");
  const auto reader = Unwatched(fifo);
  EXPECT_EQ(CodeOf([&] { reader->Read(L"s", L"k"); }), 5);
  EXPECT_EQ(CodeOf([&] { reader->Write(L"s", L"k", Value(std::int32_t{1})); }), 5);
  EXPECT_EQ(Sh("stat -c %F '" + fifo + "'"), "fifo\n");
}

// A value with blanks at an edge would read back without them (the load trims what the file
// holds), for every other reader and for this one's next reload: it is refused with 87 and
// nothing is written. Blanks inside are kept, and every reader reads the same text.
TEST(IniAccessorOutsideConcurrency, AValueWithBlanksAtAnEdgeIsRefusedAndOthersReadWhatIsWritten) {
  const std::string path = IniFolder("blanks") + "/settings.ini";
  IniAccessor accessor(root::to_wide(path), 3);
  accessor.Write(L"s", L"inner", Text("two  words"));
  const std::string before = test::read_file(path);
  const Value refused[] = {Text("  padded  "), Text("padded "),   Text("\tpadded"),
                           Text("padded\f"),   Text("padded \n"), Value(settings_lite::StringList{L" a", L"b"})};
  for (const Value& value : refused) {
    SCOPED_TRACE(root::to_narrow(settings_lite::to_value_text(value)));
    EXPECT_EQ(CodeOf([&] { accessor.Write(L"s", L"edge", value); }), 87);
    EXPECT_EQ(test::read_file(path), before);
    EXPECT_FALSE(accessor.Read(L"s", L"edge"));
  }
  EXPECT_EQ(accessor.Read(L"s", L"inner"), Text("two  words"));
  EXPECT_EQ(KeysOf(path, "s"), "inner=two  words\n");
}

}  // namespace
}  // namespace qel::settings_accessor::outside_test
