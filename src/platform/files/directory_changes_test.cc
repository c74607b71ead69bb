// Folder change notifications on inotify: the records of file and folder changes under each
// filter, cancellation, a vanished folder, the refusal of overlapped file handles, and the
// test-only loss of changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/ioapiset.h"
#include "platform/synchapi.h"
#include "platform/testing/fault_injection.h"
#include "platform/unicode.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "platform/winnt.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

// One folder handle for change reads, with its buffer, record and event.
struct folder_reader {
  // The event is manual-reset and starts unsignalled, so a completion stays visible until start()
  // clears it. A failed open leaves folder as INVALID_HANDLE_VALUE for the test to check.
  explicit folder_reader(const std::string& path)
      : folder(CreateFileW(unicode::utf8_to_wide(path).c_str(), FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr)),
        event(CreateEventW(nullptr, 1, 0, nullptr)),
        buffer(8192) {
    overlapped.hEvent = event;
  }
  // The folder closes first: dropping its watch completes a read still pending as cancelled, which
  // writes overlapped and sets the event, so both must still exist then.
  ~folder_reader() {
    if (folder != INVALID_HANDLE_VALUE) CloseHandle(folder);
    CloseHandle(event);
  }
  BOOL start(DWORD filter) {
    // The reset comes before the read because a read can complete at once from kept changes;
    // resetting afterwards would wipe that signal.
    ResetEvent(event);
    return ReadDirectoryChangesW(folder, buffer.data(), static_cast<DWORD>(buffer.size()), 0, filter, nullptr,
                                 &overlapped, nullptr);
  }
  // "action name" per record of the completed read; the error code alone when it failed.
  std::vector<std::string> finish() {
    // Waits for completion. A successful read of zero bytes skips the loop and gives an empty
    // list, which is how lost changes show up.
    DWORD bytes = 0;
    if (!GetOverlappedResult(folder, &overlapped, &bytes, 1)) return {"error " + std::to_string(GetLastError())};
    std::vector<std::string> out;
    for (std::size_t at = 0; at < bytes;) {
      // The header is three DWORDs: offset to the next record, action, and name length in bytes,
      // not characters. The UTF-16LE name follows at byte 12 without a terminator. For "a.ini" the
      // length is 10, and 12 + 10 rounds up to a record of 24 bytes.
      std::uint32_t head[3];
      std::memcpy(head, buffer.data() + at, sizeof head);
      const std::string name(reinterpret_cast<const char*>(buffer.data() + at + 12), head[2]);
      out.push_back(std::to_string(head[1]) + " " + unicode::wide_to_utf8(unicode::utf16le_to_wide(name)));
      // The last record has offset 0; without this exit the loop would read it forever.
      if (head[0] == 0) break;
      at += head[0];
    }
    return out;
  }

  HANDLE folder;
  HANDLE event;
  // A pending read keeps pointers to this structure and to the buffer's storage, so neither may
  // move or be resized until the read completes.
  OVERLAPPED overlapped{};
  std::vector<std::uint8_t> buffer;
};

std::string Folder(const std::string& name) {
  const std::string path = test::sandbox_path(name);
  std::filesystem::create_directories(path);
  return path;
}

// All steps share one reader and one folder, and each starts from the files the previous one left,
// so their order matters.
TEST(DirectoryChangesConcurrency, FileChangesArriveAsRecordsOfTheFilter) {
  const std::string dir = Folder("records");
  folder_reader reader(dir);
  ASSERT_NE(reader.folder, INVALID_HANDLE_VALUE);
  struct step {
    const char* name;
    DWORD filter;
    std::function<void()> change;
    std::vector<std::string> expected;
  };
  // Filter 0x11 asks for file names and last writes, 0x2 for folder names. Actions in the expected
  // records are 1 added, 2 removed, 3 modified, 4 old name and 5 new name.
  const std::vector<step> steps = {
      {"create", 0x11, [&] { std::ofstream(dir + "/a.ini"); }, {"1 a.ini", "3 a.ini"}},
      {"write", 0x11, [&] { std::ofstream(dir + "/a.ini") << "x"; }, {"3 a.ini"}},
      {"rename",
       0x11,
       [&] { std::filesystem::rename(dir + "/a.ini", dir + "/b \xC3\xA9.ini"); },
       {"4 a.ini", "5 b \xC3\xA9.ini"}},
      {"folder under the file filter, then a file",
       0x11,
       [&] {
         // The new folder matches nothing in filter 0x11, so its event is discarded while that
         // read is pending and cannot turn up as "1 sub" in the next step.
         std::filesystem::create_directory(dir + "/sub");
         std::filesystem::remove(dir + "/b \xC3\xA9.ini");
       },
       {"2 b \xC3\xA9.ini"}},
      {"folder under the folder filter", 0x2, [&] { std::filesystem::remove(dir + "/sub"); }, {"2 sub"}},
  };
  // A change may come in more than one read, and a write reports its modification more than
  // once (truncation, data, close): reads go on until the step's last record is in, and repeated
  // or late modifications are folded.
  for (const auto& item : steps) {
    SCOPED_TRACE(item.name);
    std::vector<std::string> seen;
    bool changed = false;
    // An error record also ends the loop, so a failing read shows up in the comparison instead of
    // repeating endlessly.
    while (seen.empty() || (seen.back() != item.expected.back() && seen.back().rfind("error", 0) != 0)) {
      ASSERT_TRUE(reader.start(item.filter));
      // The change runs once, on the first pass, and only after a read has started: the watch is
      // made by the first read and sees nothing earlier.
      if (!std::exchange(changed, true)) item.change();
      for (auto& record : reader.finish()) {
        const bool modification = record.rfind("3 ", 0) == 0;
        const bool expected = std::find(item.expected.begin(), item.expected.end(), record) != item.expected.end();
        // Only unexpected modifications and direct repeats are dropped. In the rename step a late
        // "3 a.ini" is skipped, while an unexpected "2 a.ini" would stay and fail the comparison.
        if ((modification && !expected) || (!seen.empty() && seen.back() == record)) continue;
        seen.push_back(record);
      }
    }
    EXPECT_EQ(seen, item.expected);
  }
}

TEST(DirectoryChangesConcurrency, CancelEndsThePendingReadAndAVanishedFolderFailsIt) {
  const std::string dir = Folder("cancel");
  folder_reader reader(dir);
  ASSERT_TRUE(reader.start(0x11));
  DWORD bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(reader.folder, &reader.overlapped, &bytes, 0));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  // The refusal comes before the shared OVERLAPPED is touched, so the first read stays pending and
  // can still be cancelled below.
  EXPECT_FALSE(reader.start(0x11));  // one read at a time
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CancelIoEx(reader.folder, &reader.overlapped));
  // 995 is ERROR_OPERATION_ABORTED. The cancel has already completed the read, so this does not
  // wait.
  EXPECT_EQ(reader.finish(), (std::vector<std::string>{"error 995"}));
  // A null OVERLAPPED matches whichever read is pending, and none is left.
  EXPECT_FALSE(CancelIoEx(reader.folder, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

  ASSERT_TRUE(reader.start(0x11));
  // The watch on the parent reports the name's removal, and the folder's link count confirms it.
  // With no changes left to report, the read ends with 5, ERROR_ACCESS_DENIED.
  std::filesystem::remove(dir);
  EXPECT_EQ(reader.finish(), (std::vector<std::string>{"error 5"}));
}

TEST(DirectoryChangesConcurrency, InjectedLossGivesAnEmptyRead) {
  const std::string dir = Folder("lost");
  folder_reader reader(dir);
  testing::failure_scope faults;
  testing::inject_failure("ReadDirectoryChangesW", ERROR_NOTIFY_ENUM_DIR, 1, "/lost");
  ASSERT_TRUE(reader.start(0x11));
  // Lost changes are a success with zero bytes, not an error; reporting them clears the overflow,
  // so the next read works normally.
  EXPECT_EQ(reader.finish(), std::vector<std::string>{});
  ASSERT_TRUE(reader.start(0x11));
  std::ofstream(dir + "/c");
  // The creation; its close may come in the same read or the next.
  const std::vector<std::string> seen = reader.finish();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "1 c");
}

TEST(DirectoryChangesConcurrency, OverlappedOpensOnlyExistingFolders) {
  const std::string dir = Folder("refusals");
  std::ofstream(dir + "/file");
  // Each case breaks one condition: the target is a folder, backup semantics are given, and the
  // disposition does not create.
  const struct {
    const char* name;
    std::string path;
    DWORD disposition;
    DWORD flags;
  } cases[] = {
      {"file", dir + "/file", OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED},
      {"without backup semantics", dir, OPEN_EXISTING, FILE_FLAG_OVERLAPPED},
      {"creating", dir + "/new", OPEN_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(CreateFileW(unicode::utf8_to_wide(item.path).c_str(), GENERIC_READ, 7, nullptr, item.disposition,
                          item.flags, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The refused OPEN_ALWAYS must not leave a new file behind.
  EXPECT_FALSE(std::filesystem::exists(dir + "/new"));
  // A folder opened without the flag cannot read changes.
  HANDLE plain = CreateFileW(unicode::utf8_to_wide(dir).c_str(), FILE_LIST_DIRECTORY, 7, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(plain, INVALID_HANDLE_VALUE);
  std::vector<std::uint8_t> buffer(64);
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, 1, 0, nullptr);
  // The event, buffer and filter are all valid, so the missing overlapped flag alone causes the
  // refusal.
  EXPECT_FALSE(ReadDirectoryChangesW(plain, buffer.data(), 64, 0, 0x11, nullptr, &overlapped, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  CloseHandle(overlapped.hEvent);
  CloseHandle(plain);
}

}  // namespace
}  // namespace qel::platform
