// What makes an ini store read its file again: the stamp (last-write time, identity, size) that
// differs in any one part, a stamp that is not trusted yet (taken within the coarsest grain of
// file times after the file's last write, or right after our own save), and every report of the
// folder watcher. The content hash then spares the parse of bytes already held. The clock of the
// store is the test's where a moment must be certain; the other program is a real process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sysinfoapi.h"
#include "platform/testing/fault_injection.h"
#include "platform/testing/file_time_grain.h"
#include "root/text.h"
#include "sandbox.h"
#include "settings/storage/ini/ini_accessor.h"
#include "settings/storage/testing/change_waiter.h"
#include "settings/storage/testing/ini_files.h"
#include "settings/storage/values/value_conversions.h"

// Its own namespace: the unity build compiles it beside the other tests of the folder.
namespace qel::settings_accessor::stamps_test {
namespace {

using settings::testing::ChangeWaiter;
using settings::testing::IniFolder;
using settings::testing::IniHooksScope;
using settings::testing::RecordChanges;
using settings::testing::Sh;
using settings_lite::Value;
using Lines = std::vector<std::string>;
using detail::file_stamp;

constexpr std::uint64_t kSecond = 10'000'000;  // in file-time units

Value Text(const std::string& text) { return Value(root::to_wide(text)); }

file_stamp StampOf(const std::string& path) { return *detail::locked_ini_file::stamp_at(root::to_wide(path)); }

std::uint64_t SystemNow() {
  platform::FILETIME now{};
  platform::GetSystemTimeAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// Another program edits the file in place (same file), replacing `from` by `to`, then sets its
// last-write time `shift_ns` after the time it had (0: kept, as a reused index can look).
void EditInPlace(const std::string& path, const std::string& from, const std::string& to, std::int64_t shift_ns = 0) {
  Sh("python3 -c \"import os,sys; p,a,b,t=sys.argv[1:5]; s=os.stat(p); d=open(p,'rb').read().replace(a.encode(), "
     "b.encode()); fd=os.open(p, os.O_WRONLY); os.ftruncate(fd, 0); os.write(fd, d); os.close(fd); "
     "os.utime(p, ns=(s.st_atime_ns, s.st_mtime_ns+int(t)))\" '" +
     path + "' '" + from + "' '" + to + "' " + std::to_string(shift_ns));
}

// Another program puts a new file in its place (rename), with the bytes edited and the old time.
void ReplaceKeepingTheTime(const std::string& path, const std::string& from, const std::string& to) {
  Sh("python3 -c \"import os,sys; p,a,b=sys.argv[1:4]; s=os.stat(p); d=open(p,'rb').read().replace(a.encode(), "
     "b.encode()); open(p+'.x','wb').write(d); os.utime(p+'.x', ns=(s.st_atime_ns, s.st_mtime_ns)); "
     "os.rename(p+'.x', p)\" '" +
     path + "' '" + from + "' '" + to + "'");
}

std::shared_ptr<IniAccessor> Unwatched(const std::string& path) {
  auto accessor = std::make_shared<IniAccessor>(root::to_wide(path), 3);
  accessor->StopWatching();
  accessor->StopNotifying();
  return accessor;
}

// How many times a read of the store read the file's bytes.
int ContentReads(IniAccessor& accessor, const std::string& subject, const std::string& key, const Value& expected) {
  platform::testing::call_counter reads("ReadFile", subject);
  EXPECT_EQ(accessor.Read(L"s", root::to_wide(key)), expected);
  return reads.count();
}

// With the file times of the layer's test grain (4 ms as Debian 12's kernel gives ext4, 2 s as
// FAT's), the store is renamed in, read twice, then edited in place to another value of the same
// size, its time kept as an edit within the grain keeps it. The stamps were taken less than 2 s
// after the file's last write, so they were not trusted: the next read reads the file and finds
// the edit (the old refresh answered the old value for good); the reads of unchanged bytes were
// no parses. From 2 s after the last write a stamp is trusted, and a read reads nothing more.
class IniAccessorRacyStampConcurrency : public ::testing::TestWithParam<int> {};

TEST_P(IniAccessorRacyStampConcurrency, AnEditInPlaceWithinTheGrainIsRead) {
  const std::string path = IniFolder("racy/" + std::to_string(GetParam())) + "/settings.ini";
  const std::string subject = "racy/" + std::to_string(GetParam()) + "/settings.ini";
  platform::testing::file_time_grain_scope grain(static_cast<platform::DWORD>(GetParam()));
  Sh("printf '[s]\\nk=1\\n' > '" + path + ".x' && mv '" + path + ".x' '" + path + "'");
  const std::uint64_t written = StampOf(path).write_time;
  std::uint64_t now = written;
  int parses = 0;
  IniHooksScope hooks(
      {}, [&] { return now; }, [&] { ++parses; });
  const auto accessor = Unwatched(path);
  EXPECT_EQ(accessor->Read(L"s", L"k"), Text("1"));
  EXPECT_EQ(ContentReads(*accessor, subject, "k", Text("1")), 1);
  EXPECT_EQ(parses, 1);
  EditInPlace(path, "k=1", "k=2");
  ASSERT_EQ(StampOf(path).write_time, written);
  now = written + 2 * kSecond - 1;
  EXPECT_EQ(ContentReads(*accessor, subject, "k", Text("2")), 1);
  EXPECT_EQ(parses, 2);
  now = written + 2 * kSecond;
  EXPECT_EQ(ContentReads(*accessor, subject, "k", Text("2")), 1);  // the last stamp was racy
  EXPECT_EQ(ContentReads(*accessor, subject, "k", Text("2")), 0);  // this one is trusted
  EXPECT_EQ(parses, 2);
}

std::string GrainName(const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; }
INSTANTIATE_TEST_SUITE_P(Grains, IniAccessorRacyStampConcurrency, ::testing::Values(4, 2000), GrainName);

// Once a stamp is trusted, a read reads the file again when any one part of the stamp differs:
// only the time (an edit in place of the same size with another time), only the size (an edit
// in place keeping the time), only the identity (another file of the same size and time renamed
// in). The stamps are checked to differ in that part alone.
TEST(IniAccessorStampConcurrency, EachPartOfTheStampAloneMakesAReadLookAgain) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
    const char* value;
    bool time, identity, size;  // what differs
  } cases[] = {
      {"time", [](const std::string& path) { EditInPlace(path, "k=1", "k=2", 1'000'000'000); }, "2", true, false,
       false},
      {"size", [](const std::string& path) { EditInPlace(path, "k=1", "k=22"); }, "22", false, false, true},
      {"identity", [](const std::string& path) { ReplaceKeepingTheTime(path, "k=1", "k=2"); }, "2", false, true, false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const std::string subject = std::string("part/") + item.name + "/settings.ini";
    const std::string path = IniFolder(std::string("part/") + item.name) + "/settings.ini";
    Sh("printf '[s]\\nk=1\\n' > '" + path + "'");
    const file_stamp before = StampOf(path);
    IniHooksScope hooks({}, [&] { return before.write_time + 10 * kSecond; });
    const auto accessor = Unwatched(path);
    EXPECT_EQ(accessor->Read(L"s", L"k"), Text("1"));
    EXPECT_EQ(ContentReads(*accessor, subject, "k", Text("1")), 0);  // trusted
    item.change(path);
    const file_stamp after = StampOf(path);
    EXPECT_EQ(after.write_time != before.write_time, item.time);
    EXPECT_EQ(after.identity != before.identity, item.identity);
    EXPECT_EQ(after.size != before.size, item.size);
    EXPECT_EQ(accessor->Read(L"s", L"k"), Text(item.value));
  }
}

// A stamp that changed over the same bytes (a touch, a copy put back): the file is read, but not
// parsed, and nothing is reported.
TEST(IniAccessorStampConcurrency, ATouchedFileIsReadButNotParsed) {
  const std::string path = IniFolder("touched") + "/settings.ini";
  Sh("printf '[s]\\nk=1\\n' > '" + path + "'");
  const std::uint64_t written = StampOf(path).write_time;
  int parses = 0;
  IniHooksScope hooks(
      {}, [&] { return written + 10 * kSecond; }, [&] { ++parses; });
  const auto accessor = Unwatched(path);
  ChangeWaiter reports;
  RecordChanges(*accessor, reports);
  EXPECT_EQ(accessor->Read(L"s", L"k"), Text("1"));
  Sh("touch -d '1 hour ago' '" + path + "'");
  EXPECT_EQ(ContentReads(*accessor, "touched/settings.ini", "k", Text("1")), 1);
  EXPECT_EQ(parses, 1);
  EXPECT_EQ(reports.Lines(), Lines{});
}

// The stamp taken right after our own save is the file's at the path, which another writer may
// have replaced between our rename and that look: it is compared once before it is trusted, so
// the next read of an unwatched store finds the other writer's file. Every stamp is otherwise
// old enough here to be trusted at once.
TEST(IniAccessorStampConcurrency, AReplacementBetweenOurSaveAndItsLookIsReadNext) {
  const std::string path = IniFolder("between") + "/settings.ini";
  IniHooksScope hooks({}, [] { return SystemNow() + 10 * kSecond; });
  const auto accessor = Unwatched(path);
  accessor->Write(L"s", L"k", Value(std::int32_t{1}));
  EXPECT_EQ(accessor->Read(L"s", L"k"), Text("1"));
  platform::testing::failure_scope faults;
  // At our save's rename, the next look at the path is made to meet the other writer's file.
  platform::testing::inject_action(
      "MoveFileExW",
      [&] {
        platform::testing::inject_action(
            "CreateFileW",
            [&] { Sh("printf '[s]\\r\\nk=other\\r\\n' > '" + path + ".x' && mv '" + path + ".x' '" + path + "'"); }, 1,
            "between/settings.ini");
      },
      1, "between/.settings.ini");
  accessor->Write(L"s", L"k", Value(std::int32_t{2}));
  ASSERT_EQ(settings::testing::KeysOf(path, "s"), "k=other\n");
  EXPECT_EQ(accessor->Read(L"s", L"k"), Text("other"));
}

// Every report of the folder watcher reads the file, also when its stamp looks unchanged (an
// edit in place that kept size and time, a trusted stamp): a change the watch saw is never
// dropped by the stamp comparison.
TEST(IniAccessorStampConcurrency, AWatcherReportReadsAFileWhoseStampLooksUnchanged) {
  const std::string path = IniFolder("reported") + "/settings.ini";
  Sh("printf '[s]\\nk=1\\n' > '" + path + "'");
  const std::uint64_t written = StampOf(path).write_time;
  IniHooksScope hooks({}, [&] { return written + 10 * kSecond; });
  IniAccessor accessor(root::to_wide(path), 3);
  ChangeWaiter reports;
  RecordChanges(accessor, reports);
  EXPECT_EQ(accessor.Read(L"s", L"k"), Text("1"));
  EditInPlace(path, "k=1", "k=2");
  EXPECT_EQ(reports.WaitFor(1), (Lines{"modified s/k=2"}));
  EXPECT_EQ(accessor.Read(L"s", L"k"), Text("2"));
}

}  // namespace
}  // namespace qel::settings_accessor::stamps_test
