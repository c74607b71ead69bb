// Several writers of one ini or defaults file, none of whose changes may be lost: an outside
// edit that leaves an older time, another process putting back bytes this one once loaded, and
// saves that share one time where file times have a coarse grain. The second processes are the
// service-mode probe as a writer (a settings module with watched stores); each does nothing until
// told, so the test decides which save lands last.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/testing/log_capture.h"
#include "platform/testing/file_time_grain.h"
#include "root/text.h"
#include "sandbox.h"
#include "settings/storage/ini/ini_accessor.h"
#include "settings/storage/store_paths.h"
#include "settings/storage/testing/change_waiter.h"
#include "settings/storage/testing/held_deliveries.h"
#include "settings/storage/testing/ini_files.h"
#include "settings/storage/testing/storage_testing.h"
#include "settings/storage/testing/writer_process.h"
#include "settings/storage/values/value_conversions.h"

// Its own namespace: the unity build compiles it beside the other tests of the folder.
namespace qel::settings_accessor::writers_test {
namespace {

using settings::testing::ChangeWaiter;
using settings::testing::IniFolder;
using settings::testing::KeyCount;
using settings::testing::KeysOf;
using settings::testing::Sh;
using settings::testing::WriterProcess;
using settings_lite::Value;
using Lines = std::vector<std::string>;

bool Has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A restored backup (cp -p, rsync -t, tar x) or a prepared file moved in: its time is an hour
// older than the file it replaces. It is read, watched or not, and the next write keeps it
// rather than saving the model it replaced over it. The defaults file is the store the store
// paths make for "wzdef://servers".
TEST(IniAccessorWritersConcurrency, AnEditWithAnOlderTimeRenamedOverTheFileIsReadAndKept) {
  const struct {
    const char* name;
    bool watched;
    bool defaults;
  } cases[] = {{"ini_watched", true, false}, {"ini_not_watched", false, false}, {"defaults_watched", true, true}};
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const std::string ini = IniFolder(std::string("older/") + item.name + "/data");
    const std::string def = IniFolder(std::string("older/") + item.name + "/Setup");
    const std::string path = item.defaults ? def + "/servers.def" : ini + "/settings.ini";
    Sh("printf '[s]\\nk=1\\n' > '" + path + "'");
    settings::testing::HeldDeliveries held;
    settings::testing::TestDefaultsOwner owner;
    std::unique_ptr<settings::BexalStorePaths> paths;
    std::shared_ptr<AccessorBase> accessor;
    if (item.defaults) {
      settings::testing::ConfigureStoreFolders(root::to_wide(ini), root::to_wide(def));
      paths = std::make_unique<settings::BexalStorePaths>(owner);
      accessor = owner.front_end.storages().getAccessor(L"wzdef", L"servers");
      ASSERT_NE(dynamic_cast<IniAccessor*>(accessor.get()), nullptr);
    } else {
      accessor = std::make_shared<IniAccessor>(root::to_wide(path), 3);
    }
    if (!item.watched) {
      accessor->StopWatching();
      accessor->StopNotifying();
    }
    EXPECT_EQ(accessor->Read(L"s", L"k"), Value(std::wstring(L"1")));
    Sh("printf '[s]\\nk=2\\nedit=3\\n' > '" + path + ".x' && touch -d '1 hour ago' '" + path + ".x' && mv '" + path +
       ".x' '" + path + "'");
    if (item.watched) held.RunNext();  // the rename onto the name is one call
    EXPECT_EQ(accessor->Read(L"s", L"k"), Value(std::wstring(L"2")));
    EXPECT_EQ(accessor->Read(L"s", L"edit"), Value(std::wstring(L"3")));
    accessor->Write(L"s", L"own", Value(std::int32_t{4}));
    EXPECT_EQ(KeysOf(path, "s"), "edit=3 k=2 own=4\n");
  }
}

// This process sets s/a, then another deletes it, which puts back the very bytes this one had
// loaded before its own save. The deletion is read, watched or not, and this process's next
// write keeps it deleted.
TEST(IniAccessorWritersConcurrency, AKeyDeletedByAnotherProcessAfterOurSaveStaysDeleted) {
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched" : "not watched");
    const std::string base = std::string("deleted/") + (watched ? "watched" : "plain");
    const std::string ini = IniFolder(base + "/data");
    const std::string path = ini + "/settings.ini";
    settings::testing::HeldDeliveries held;
    IniAccessor accessor(root::to_wide(path), 3);
    ChangeWaiter waiter;
    settings::testing::RecordChanges(accessor, waiter);
    if (!watched) {
      accessor.StopWatching();
      accessor.StopNotifying();
    }
    accessor.Write(L"s", L"x", Value(std::int32_t{0}));
    accessor.Write(L"s", L"a", Value(std::int32_t{1}));
    WriterProcess other(ini, IniFolder(base + "/Setup"));
    ASSERT_TRUE(other.Started());
    ASSERT_EQ(other.Ask("delete wzcfg://settings/s/a"), "0");  // its save is the last
    ASSERT_EQ(KeysOf(path, "s"), "x=0\n");
    if (watched) held.RunUntil([&] { return Has(waiter.Lines(), "removed s/a"); });
    EXPECT_FALSE(accessor.Read(L"s", L"a"));
    accessor.Write(L"s", L"y", Value(std::int32_t{2}));
    EXPECT_EQ(KeysOf(path, "s"), "x=0 y=2\n");
  }
}

// With file times rounded to a coarse grain, saves of two writers within one grain carry the
// same time. Two watched processes writing 200 keys each keep all 400 (grain 0, the file
// system's own times, is the watched variant of IniAccessorConcurrency.TwoProcessesAddingKeysLoseNone),
// and so do two accessors of one file in one process: the settings store and the same file
// named by its path.
class IniAccessorTwoProcessesConcurrency : public ::testing::TestWithParam<int> {};
class IniAccessorTwoAccessorsConcurrency : public ::testing::TestWithParam<int> {};

TEST_P(IniAccessorTwoProcessesConcurrency, WatchedWritersAddingKeysLoseNone) {
  const std::string ini = IniFolder("grain/data");
  const std::string def = IniFolder("grain/Setup");
  WriterProcess first(ini, def, GetParam());
  WriterProcess second(ini, def, GetParam());
  ASSERT_TRUE(first.Started() && second.Started());
  first.Send("fill wzcfg://settings/s/p0_ 200");
  second.Send("fill wzcfg://settings/s/p1_ 200");
  EXPECT_EQ(first.Reply(), "0");
  EXPECT_EQ(second.Reply(), "0");
  EXPECT_EQ(KeyCount(ini + "/settings.ini", "s"), 400u);
}

TEST_P(IniAccessorTwoAccessorsConcurrency, AStoreAndItsFileNamedByPathAddingKeysLoseNone) {
  const std::string ini = IniFolder("grain/data");
  settings::testing::ConfigureStoreFolders(root::to_wide(ini), root::to_wide(IniFolder("grain/Setup")));
  platform::testing::file_time_grain_scope grain(static_cast<platform::DWORD>(GetParam()));
  // Into a file, as the service logs: each accessor warns of the other's saves from the
  // watcher's threads, and records queued before a log file is set meet in a lock-free queue
  // whose node reuse ThreadSanitizer takes for a race.
  log::test::log_capture log;
  settings::testing::TestDefaultsOwner owner;
  settings::BexalStorePaths paths(owner);
  const std::shared_ptr<AccessorBase> writers[] = {
      owner.front_end.storages().getAccessor(L"wzcfg", L"settings"),
      owner.front_end.GetIniFileAccessor(root::to_wide(ini + "/settings.ini"))};
  ASSERT_NE(writers[0], writers[1]);
  std::vector<std::thread> threads;
  for (int n = 0; n < 2; ++n)
    threads.emplace_back([&, n] {
      for (int i = 0; i < 200; ++i)
        writers[n]->Write(L"s", L"p" + std::to_wstring(n) + L"_" + std::to_wstring(i), Value(std::int32_t{i}));
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(KeyCount(ini + "/settings.ini", "s"), 400u);
}

// The same made certain: two accessors of one file taking turns, every save within one grain of
// two seconds (FAT's; the whole run takes a fraction of it, so at most one boundary falls inside).
// Each write, and each read after the reader's own file was confirmed, must find what the other
// saved just before, though the file's time has not moved.
TEST(IniAccessorWritersConcurrency, AccessorsTakingTurnsWithinOneGrainLoseNone) {
  const std::string path = IniFolder("turns") + "/settings.ini";
  platform::testing::file_time_grain_scope grain(2000);
  IniAccessor first(root::to_wide(path), 3), second(root::to_wide(path), 3);
  for (IniAccessor* accessor : {&first, &second}) {
    accessor->StopWatching();
    accessor->StopNotifying();
  }
  int unseen = 0;
  for (int i = 0; i < 20; ++i) {
    const Value number(std::wstring(std::to_wstring(i)));
    first.Write(L"s", L"a" + std::to_wstring(i), Value(std::int32_t{i}));
    EXPECT_EQ(first.Read(L"s", L"a" + std::to_wstring(i)), number);  // its own file, confirmed
    second.Write(L"s", L"b" + std::to_wstring(i), Value(std::int32_t{i}));
    unseen += first.Read(L"s", L"b" + std::to_wstring(i)) != number;
  }
  EXPECT_EQ(unseen, 0);
  EXPECT_EQ(KeyCount(path, "s"), 40u);
}

// What a freed file index given again looks like: the same file, size and time, other bytes
// (here an edit in place that puts the time back). A read may trust that look, a write may not:
// it would save its model over the edit.
TEST(IniAccessorWritersConcurrency, AWriteReadsAFileThatLooksUnchanged) {
  const std::string path = IniFolder("same_look") + "/settings.ini";
  IniAccessor accessor(root::to_wide(path), 3);
  accessor.StopWatching();
  accessor.StopNotifying();
  accessor.Write(L"s", L"k", Value(std::int32_t{1}));
  EXPECT_EQ(accessor.Read(L"s", L"k"), Value(std::wstring(L"1")));  // its own file, confirmed
  Sh("python3 -c \"import os,sys; p=sys.argv[1]; s=os.stat(p); f=open(p,'r+b'); b=f.read(); f.seek(0); "
     "f.write(b.replace(b'k=1', b'k=2')); f.close(); os.utime(p, ns=(s.st_atime_ns, s.st_mtime_ns))\" '" +
     path + "'");
  accessor.Write(L"s", L"own", Value(std::int32_t{3}));
  EXPECT_EQ(KeysOf(path, "s"), "k=2 own=3\n");
}

std::string GrainName(const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; }

INSTANTIATE_TEST_SUITE_P(Grains, IniAccessorTwoProcessesConcurrency, ::testing::Values(0, 4, 10, 100), GrainName);
INSTANTIATE_TEST_SUITE_P(Grains, IniAccessorTwoAccessorsConcurrency, ::testing::Values(4, 10, 100), GrainName);

}  // namespace
}  // namespace qel::settings_accessor::writers_test
