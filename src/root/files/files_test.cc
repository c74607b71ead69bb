/*
 * Exercises the file helpers of root/files.h on real files below a sandbox folder. A typical test
 * prepares the disk with POSIX calls or write_file, calls a helper with a wide path or a handle,
 * and then looks at the disk by another route, so a helper is not its own witness. Failures that a
 * disk does not give on demand are injected into a named platform call before the helper runs.
 * Helpers report either by a false result with the last error set or by an exception, which
 * error_of hands back for its code and message to be compared. Long waits run on a clock variable
 * that the wait function itself advances.
 */
#include "root/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/testing/fault_injection.h"
#include "platform/winerror.h"
#include "root/exceptions.h"
#include "root/strings.h"
#include "root/text.h"
#include "expect_error.h"
#include "sandbox.h"

namespace qel::files {
namespace {

namespace p = qel::platform;
using qel::test::read_file;
using qel::test::sandbox_path;
using qel::test::write_file;

// The helpers take wide paths while the POSIX checks take narrow ones, so both forms are built
// from the same relative name.
std::wstring wide_path(const std::string& relative) { return root::to_wide(sandbox_path(relative)); }

using qel::test::error_of;

// A failed stat counts as no folder. stat follows links, so a link to a folder passes as one.
bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(CreateDirectories, ChainsAndErrorCodes) {
  // Both separators and a trailing one are accepted in one path, and the missing parents are made
  // on the way.
  EXPECT_TRUE(create_directories(wide_path("a\\b/c/")));
  EXPECT_TRUE(is_folder(sandbox_path("a/b/c")));
  EXPECT_TRUE(create_directories(wide_path("a/b")));  // already there
  // A plain file gives two different errors: as the last part of the path the name is already
  // taken, as a parent the path below it does not exist.
  write_file(sandbox_path("file"), "x");
  EXPECT_FALSE(create_directories(wide_path("file")));
  EXPECT_EQ(p::GetLastError(), p::ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(create_directories(wide_path("file/below/deeper")));
  EXPECT_EQ(p::GetLastError(), p::ERROR_PATH_NOT_FOUND);
  p::testing::failure_scope scope;
  // The count of 1 fails a single CreateDirectoryW call, and its error code has to reach the
  // caller unchanged.
  p::testing::inject_failure("CreateDirectoryW", p::ERROR_ACCESS_DENIED, 1);
  EXPECT_FALSE(create_directories(wide_path("denied")));
  EXPECT_EQ(p::GetLastError(), p::ERROR_ACCESS_DENIED);
}

// Environment variables of one test, restored afterwards.
class environment_scope {
 public:
  void set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  ~environment_scope() {
    for (const auto& [name, value] : saved_) value ? (void)::setenv(name.c_str(), value->c_str(), 1) : (void)::unsetenv(name.c_str());
  }

 private:
  // Has to run before the variable is changed, since it reads the current value. The value is
  // copied into a string because a later setenv or unsetenv may invalidate the pointer from
  // getenv.
  void remember(const char* name) {
    const char* value = std::getenv(name);
    // nullopt stands for a variable that was not set, which is different from one set to an empty
    // string.
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Removing one variable at a time uncovers the next candidate: TMP, then TEMP, then TMPDIR, and
// last the Temp folder below the Windows folder.
TEST(TempDirectory, CandidatesInOrder) {
  environment_scope env;
  env.set("TMP", sandbox_path("from-tmp"));
  env.set("TEMP", sandbox_path("from-temp"));
  EXPECT_EQ(get_temp_directory(), wide_path("from-tmp"));
  // The test never makes this folder itself, so finding it shows that the call created the
  // candidate.
  EXPECT_TRUE(is_folder(sandbox_path("from-tmp")));
  env.unset("TMP");
  EXPECT_EQ(get_temp_directory(), wide_path("from-temp"));
  env.unset("TEMP");
  EXPECT_EQ(get_temp_directory(), wide_path("tmp"));  // TMPDIR of the sandbox
  env.unset("TMPDIR");
  EXPECT_EQ(get_temp_directory(), wide_path("var/lib/qel/windows/Temp"));
}

TEST(TempDirectory, UnusableCandidatesAreSkippedAndTheLastFails) {
  environment_scope env;
  write_file(sandbox_path("blocker"), "");
  // A folder cannot be made below a plain file, which makes the TMP candidate unusable while the
  // variable is still set.
  env.set("TMP", sandbox_path("blocker/below"));
  env.unset("TEMP");
  env.unset("TMPDIR");
  p::testing::failure_scope scope;
  // Without this the Windows Temp folder would serve as the fallback, as it does in
  // CandidatesInOrder. The count of -1 keeps the failure in force for every matching call.
  p::testing::inject_failure("CreateFileW", p::ERROR_ACCESS_DENIED, -1, "windows/Temp");
  // The Windows folder of Linux has no drive letter: the fourth candidate cannot be formed.
  const auto e = error_of([] { get_temp_directory(); });
  EXPECT_EQ(e.code(), 13);
  EXPECT_STREQ(e.what(), "Unable to retrieve the system drive letter!");
}

TEST(TempNames, UniqueAndShaped) {
  const std::wstring folder = wide_path("tmp");
  std::set<std::wstring> names;
  // folder, '/', the prefix, 16 lower-case hexadecimal digits, '.', the extension
  const auto shaped = [&](const std::wstring& name) {
    const std::wstring head = folder + L"/qel";
    // The 20 characters are 16 digits and the 4 of ".tmp". The size is checked first because
    // compare throws when its start lies beyond the end of the string.
    if (name.size() != head.size() + 20 || name.compare(0, head.size(), head) != 0) return false;
    if (name.compare(head.size() + 16, 4, L".tmp") != 0) return false;
    return name.substr(head.size(), 16).find_first_not_of(L"0123456789abcdef") == std::wstring::npos;
  };
  for (int i = 0; i < 200; ++i) {
    const std::wstring name = make_unique_temp_name(folder, L"qel", L"tmp");
    EXPECT_TRUE(shaped(name)) << root::to_narrow(name);
    // A repeated name would not enlarge the set, so the final size of 200 proves that all names
    // differ.
    names.insert(name);
    write_file(root::to_narrow(name), "");  // taken from now on
  }
  EXPECT_EQ(names.size(), 200u);
}

TEST(FileFacts, SizesAndTimesAgreeWithStat) {
  const std::string path = write_file(sandbox_path("facts"), std::string(12345, 'x'));
  // The first entry is the access time and the second the modification time. They differ, so a
  // helper that reads the wrong one is noticed.
  const struct timespec times[2] = {{1600000000, 0}, {1600000123, 400}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(get_file_size(root::to_wide(path)), 12345);
  p::HANDLE h = p::CreateFileW(root::to_wide(path).c_str(), p::GENERIC_READ, 7, nullptr, p::OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(get_file_size(h), 12345);
  p::CloseHandle(h);
  // Windows file times count steps of 100 ns from 1601. The first number is the distance to 1970,
  // the second is 1600000123 s times 10,000,000, and the 400 ns add 4 steps.
  EXPECT_EQ(get_last_write_time(root::to_wide(path)), 116444736000000000ULL + 16000001230000000ULL + 4);
  const auto created = get_creation_time(root::to_wide(path));
  // stat prints 0 for %W when the birth time is unknown, and then the change time is expected
  // instead. Both are whole seconds since 1970, so get_creation_time uses another unit than
  // get_last_write_time.
  const auto birth = std::stoull(qel::test::run_command("stat -c %W " + path));
  const auto change = std::stoull(qel::test::run_command("stat -c %Z " + path));
  EXPECT_EQ(created, birth != 0 ? birth : change);
  EXPECT_EQ(get_file_size(wide_path("tmp")), 0);  // a folder's recorded size
  const auto e = error_of([&] { get_file_size(wide_path("missing")); });
  EXPECT_EQ(e.code(), 2);
  EXPECT_EQ(std::string(e.what()), "Unable to get size of file '" + sandbox_path("missing") + "'!");
  // Here the parent folder is missing too, which gives 3, while a missing file in an existing
  // folder gave 2 above.
  EXPECT_EQ(error_of([&] { get_last_write_time(wide_path("x/missing")); }).code(), 3);
  EXPECT_STREQ(error_of([&] { get_creation_time(wide_path("missing")); }).what(), "Failed to get file creation time");
  EXPECT_STREQ(error_of([] { get_file_size(p::INVALID_HANDLE_VALUE); }).what(), "Unable to get file size!");
}

TEST(FileFacts, OpenPlainFileKeepsOnlyPlainFiles) {
  const std::string plain = write_file(sandbox_path("kinds/plain"), "data");
  ASSERT_EQ(::symlink(plain.c_str(), sandbox_path("kinds/link").c_str()), 0);
  // Nothing opens this FIFO for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(sandbox_path("kinds/fifo").c_str(), 0600), 0);
  const std::pair<const char*, p::DWORD> cases[] = {
      {"kinds/plain", 0}, {"kinds/link", 5}, {"kinds/fifo", 5}, {"kinds", 5}, {"kinds/missing", 2}};
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    // On Windows the backup flag is what allows a folder to be opened at all; the folder has to be
    // refused even with it set.
    const handle_holder file =
        open_plain_file(root::to_wide(sandbox_path(name)), p::GENERIC_READ, 7, p::FILE_FLAG_BACKUP_SEMANTICS);
    EXPECT_EQ(file.valid(), error == 0);
    if (error != 0) {
      EXPECT_EQ(p::GetLastError(), error);
    }
  }
}

TEST(ChangingFiles, DeleteFileClearsReadOnlyAndRefusesFolders) {
  const std::string path = write_file(sandbox_path("ro"), "x");
  ::chmod(path.c_str(), 0444);
  EXPECT_TRUE(delete_file(root::to_wide(path)));
  EXPECT_EQ(::access(path.c_str(), F_OK), -1);
  // Deleting a file that is already gone reports failure, not success.
  EXPECT_FALSE(delete_file(root::to_wide(path)));
  EXPECT_FALSE(delete_file(wide_path("tmp")));
  // A link goes itself; its target keeps its mode.
  const std::string target = write_file(sandbox_path("target"), "t");
  ::chmod(target.c_str(), 0444);
  ::symlink(target.c_str(), sandbox_path("link").c_str());
  EXPECT_TRUE(delete_file(wide_path("link")));
  struct stat st {};
  ::stat(target.c_str(), &st);
  // chmod on a link's path changes the target, so clearing the read-only state through the link
  // would show up here. The mask 0777 removes the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST(ChangingFiles, RenameByHandleNeverReplaces) {
  write_file(sandbox_path("one"), "1");
  write_file(sandbox_path("two"), "2");
  // Windows requires DELETE access on the handle for a rename, so read access alone would not do.
  p::HANDLE h = p::CreateFileW(wide_path("one").c_str(), p::GENERIC_READ | p::DELETE, 7, nullptr, p::OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(rename_by_handle(h, wide_path("two")));
  EXPECT_EQ(read_file(sandbox_path("one")), "1");
  EXPECT_EQ(read_file(sandbox_path("two")), "2");
  // The refused rename leaves the handle usable, and the same handle then succeeds with a free
  // name.
  EXPECT_TRUE(rename_by_handle(h, wide_path("three")));
  EXPECT_EQ(read_file(sandbox_path("three")), "1");
  // A taken name is an ordinary false result, but an empty name or an invalid handle is a caller's
  // mistake and throws.
  EXPECT_EQ(error_of([&] { rename_by_handle(h, L""); }).code(), 87);
  EXPECT_EQ(error_of([] { rename_by_handle(p::INVALID_HANDLE_VALUE, L"x"); }).code(), 87);
  p::CloseHandle(h);
}

TEST(WholeFiles, SetFileContentByPathMakesFoldersAndReplaces) {
  const std::string bytes = "payload\0with nul";
  set_file_content(wide_path("new/folder/file"), bytes.data(), bytes.size());
  EXPECT_EQ(read_file(sandbox_path("new/folder/file")), bytes);
  // The new content is shorter than the old, so a file that was not cut would still show the old
  // tail.
  set_file_content(wide_path("new/folder/file"), "x", 1);
  EXPECT_EQ(read_file(sandbox_path("new/folder/file")), "x");
  // Nothing can be created below /proc, so this fails before any byte is written, and the message
  // names the path.
  const auto e = error_of([] { set_file_content(std::wstring(L"/proc/no-such/file"), "x", 1); });
  EXPECT_EQ(std::string(e.what()), "set_file_content '/proc/no-such/file'");
}

// Atomic replacement: the old content stays whole when any step fails, no temporary is left,
// and a link at the name is replaced, not written through.
std::vector<std::string> folder_entries(const std::string& folder) {
  std::vector<std::string> names;
  // The -A option lists names that begin with a dot as well, so a hidden temporary file would be
  // seen.
  for (const auto& line : root::split(root::to_wide(qel::test::run_command("ls -A '" + folder + "'")), L"\n"))
    names.push_back(root::to_narrow(line));
  return names;
}

TEST(WholeFiles, ReplaceFileContentIsAtomic) {
  // The length is given because construction from a plain literal would stop at the NUL: 3
  // characters, the NUL and 7 more make 11.
  const std::string bytes("new\0content", 11);
  write_file(sandbox_path("atomic/file"), "old");
  replace_file_content(wide_path("atomic/file"), bytes.data(), bytes.size());
  EXPECT_EQ(read_file(sandbox_path("atomic/file")), bytes);
  EXPECT_EQ(folder_entries(sandbox_path("atomic")), std::vector<std::string>{"file"});

  p::testing::failure_scope scope;
  // These are the steps that prepare the temporary file. Each fails once with the same code, and
  // after each the old bytes and a folder without leftovers are expected.
  for (const char* step : {"CreateFileW", "WriteFile", "FlushFileBuffers"}) {
    SCOPED_TRACE(step);
    p::testing::inject_failure(step, p::ERROR_DISK_FULL, 1, ".tmp");
    EXPECT_EQ(error_of([] { replace_file_content(wide_path("atomic/file"), "lost", 4); }).code(),
              static_cast<std::int32_t>(p::ERROR_DISK_FULL));
    EXPECT_EQ(read_file(sandbox_path("atomic/file")), bytes);
    EXPECT_EQ(folder_entries(sandbox_path("atomic")), std::vector<std::string>{"file"});
  }
  // Unlike set_file_content by path, this function does not make the missing folder.
  EXPECT_EQ(error_of([] { replace_file_content(wide_path("missing/file"), "x", 1); }).code(),
            static_cast<std::int32_t>(p::ERROR_PATH_NOT_FOUND));

  write_file(sandbox_path("atomic/target"), "kept");
  ASSERT_EQ(::symlink(sandbox_path("atomic/target").c_str(), sandbox_path("atomic/link").c_str()), 0);
  replace_file_content(wide_path("atomic/link"), "replaced", 8);
  EXPECT_EQ(read_file(sandbox_path("atomic/target")), "kept");
  struct stat st {};
  // lstat looks at the name itself. stat would follow a surviving link and report a regular file
  // in both cases.
  ASSERT_EQ(::lstat(sandbox_path("atomic/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(sandbox_path("atomic/link")), "replaced");
}

// The mended fault: a full disk is an error, never a truncated file reported as written.
TEST(WholeFiles, FullDiskFailsWithTheWriteError) {
  ::symlink("/dev/full", sandbox_path("full").c_str());
  // Opening /dev/full succeeds and each write to it fails for lack of space, so the error comes
  // from the write. It also shows that set_file_content follows a link, where replace_file_content
  // replaces it.
  const auto by_path = error_of([] { set_file_content(wide_path("full"), "abc", 3); });
  EXPECT_EQ(by_path.code(), static_cast<std::int32_t>(p::ERROR_DISK_FULL));
  EXPECT_STREQ(by_path.what(), "set_file_content");
  p::testing::failure_scope scope;
  p::testing::inject_failure("WriteFile", p::ERROR_HANDLE_DISK_FULL, 1, "handle-form");
  write_file(sandbox_path("handle-form"), "old content");
  p::HANDLE h = p::CreateFileW(wide_path("handle-form").c_str(), p::GENERIC_READ | p::GENERIC_WRITE, 7, nullptr,
                               p::OPEN_EXISTING, 0, nullptr);
  const auto by_handle = error_of([&] { set_file_content(h, std::vector<std::uint8_t>{1, 2}); });
  EXPECT_EQ(by_handle.code(), static_cast<std::int32_t>(p::ERROR_HANDLE_DISK_FULL));
  // The failure was injected once, so this second call on the same handle goes through, wherever
  // the failed one left the file position.
  set_file_content(h, std::vector<std::uint8_t>{'n', 'e', 'w'});
  p::CloseHandle(h);
  EXPECT_EQ(read_file(sandbox_path("handle-form")), "new");  // rewritten from the start, cut at the end
}

TEST(WholeFiles, GetFileContentReadsFromTheStart) {
  std::string bytes(300000, '\0');
  // 253 does not divide a power of two, so blocks of such sizes start with different bytes: offset
  // 65536 holds 9, not 0. A repeated or swapped block would therefore break the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
  write_file(sandbox_path("content"), bytes);
  write_file(sandbox_path("empty"), "");
  auto h = settings_accessor::detail::open_file(wide_path("content"), p::GENERIC_READ, p::OPEN_EXISTING, 0);
  p::LARGE_INTEGER middle{};
  middle.QuadPart = 1000;
  // Moves the handle's position to 1000; a read that went on from there would lose the first 1000
  // bytes.
  p::SetFilePointerEx(h.get(), middle, nullptr, p::FILE_BEGIN);
  const auto content = settings_accessor::detail::get_file_content(h.get());
  EXPECT_EQ(std::string(content.begin(), content.end()), bytes);
  auto empty = settings_accessor::detail::open_file(wide_path("empty"), p::GENERIC_READ, p::OPEN_EXISTING, 0);
  EXPECT_TRUE(settings_accessor::detail::get_file_content(empty.get()).empty());
  const auto e = error_of([] { settings_accessor::detail::get_file_content(p::INVALID_HANDLE_VALUE); });
  EXPECT_STREQ(e.what(), "get_file_content: GetFileSizeEx");
  p::testing::failure_scope scope;
  p::testing::inject_failure("ReadFile", p::ERROR_READ_FAULT, 1, "content");
  // The message names the platform call that failed, which tells this case from the failed size
  // query above.
  EXPECT_STREQ(error_of([&] { settings_accessor::detail::get_file_content(h.get()); }).what(),
               "get_file_content: ReadFile");
}

TEST(OpenFile, RetriesSharingViolationsUntilTheTimeOut) {
  write_file(sandbox_path("held"), "x");
  p::testing::failure_scope scope;
  p::testing::inject_failure("CreateFileW", p::ERROR_SHARING_VIOLATION, 4, "held");
  auto h = settings_accessor::detail::open_file(wide_path("held"), p::GENERIC_READ, p::OPEN_EXISTING, 5000);
  EXPECT_TRUE(h.valid());  // the fifth attempt, after waits of 1, 2, 4 and 8 ms
  p::testing::inject_failure("CreateFileW", p::ERROR_SHARING_VIOLATION, -1, "held");
  const auto timed_out = error_of([] {
    settings_accessor::detail::open_file(wide_path("held"), p::GENERIC_READ, p::OPEN_EXISTING, 30);
  });
  EXPECT_EQ(timed_out.code(), 32);
  EXPECT_STREQ(timed_out.what(), "couldn't open file");
  // Only a sharing violation is worth waiting for. If a missing file were retried too, this call
  // would hold up the test for a minute.
  const auto missing = error_of([] {
    settings_accessor::detail::open_file(wide_path("missing"), p::GENERIC_READ, p::OPEN_EXISTING, 60000);
  });
  EXPECT_EQ(missing.code(), 2);
}

// The waits between attempts double from 1 ms up to 100 ms, on a clock the waits advance.
TEST(OpenFile, WaitsDoubleUpToATenthOfASecond) {
  using namespace std::chrono;
  write_file(sandbox_path("held"), "x");
  auto now = steady_clock::time_point(hours(1));
  std::vector<milliseconds> waits;
  const settings_accessor::detail::steady_now clock = [&] { return now; };
  // Stands in for sleeping: it records the step and moves the clock that the other lambda reads,
  // so the deadline is reached without real time passing.
  const settings_accessor::detail::steady_wait wait = [&](steady_clock::duration step) {
    waits.push_back(duration_cast<milliseconds>(step));
    now += step;
    // Turns a retry loop that never sees its deadline into a failure instead of a hang.
    if (waits.size() > 20) throw std::runtime_error("the waits do not reach the deadline");
  };
  p::testing::failure_scope scope;
  p::testing::inject_failure("CreateFileW", p::ERROR_SHARING_VIOLATION, -1, "held");
  const auto timed_out = error_of([&] {
    settings_accessor::detail::open_file(wide_path("held"), p::GENERIC_READ, p::OPEN_EXISTING, 300, clock, wait);
  });
  EXPECT_EQ(timed_out.code(), 32);
  using ms = milliseconds;
  // The waits up to 64 ms add up to 127, and two of 100 give 227 and 327. At 227 the deadline is
  // still ahead, so a full wait follows; it is not shortened to the remaining 73 ms.
  const std::vector<ms> schedule{ms(1), ms(2), ms(4), ms(8), ms(16), ms(32), ms(64), ms(100), ms(100)};
  EXPECT_EQ(waits, schedule) << "the last attempt comes after the deadline of 300 ms";

  // The largest time-outs saturate instead of overflowing the clock's arithmetic.
  for (const std::int64_t timeout : {std::numeric_limits<std::int64_t>::max(), std::int64_t{9223372036854775}}) {
    // The second value is the 64-bit maximum divided by 1000. It still does not fit once
    // milliseconds become nanoseconds, a factor of 1,000,000.
    SCOPED_TRACE(timeout);
    waits.clear();
    // The endless failure set earlier must go first, or the open could not succeed after three
    // refusals.
    p::testing::clear_failures();
    p::testing::inject_failure("CreateFileW", p::ERROR_SHARING_VIOLATION, 3, "held");
    EXPECT_TRUE(settings_accessor::detail::open_file(wide_path("held"), p::GENERIC_READ, p::OPEN_EXISTING, timeout,
                                                     clock, wait)
                    .valid());
    // Three refusals mean three waits, and the doubling starts again from 1 ms with each call.
    EXPECT_EQ(waits, (std::vector<ms>{ms(1), ms(2), ms(4)}));
  }
}

TEST(Reparse, TargetsOfLinks) {
  ::symlink("/var/log/app", sandbox_path("absolute").c_str());
  ::symlink("../relative/target", sandbox_path("relative").c_str());
  EXPECT_EQ(get_reparse_target(wide_path("absolute")), L"/var/log/app");
  // The target comes back as stored in the link. It is not resolved against the link's folder, and
  // it need not exist.
  EXPECT_EQ(get_reparse_target(wide_path("relative")), L"../relative/target");
  write_file(sandbox_path("plain"), "");
  const auto e = error_of([] { get_reparse_target(wide_path("plain")); });
  // A file that exists but is no link has its own code, distinct from the 2 of a missing file.
  EXPECT_EQ(e.code(), 4390);
  EXPECT_STREQ(e.what(), "Unable to retrieve reparse data buffer!");
  EXPECT_EQ(error_of([] { get_reparse_target(wide_path("missing")); }).code(), 2);
}

TEST(WaitUntil, SleepsInStepsOfAtMostTenDays) {
  using namespace std::chrono;
  const auto start = steady_clock::time_point(hours(1));
  // A deadline that is past or exactly now needs no sleep. 25 days are 600 hours, split into 240,
  // 240 and the remaining 120.
  const std::tuple<steady_clock::duration, std::vector<steady_clock::duration>> cases[] = {
      {-seconds(1), {}},
      {steady_clock::duration::zero(), {}},
      {milliseconds(5), {milliseconds(5)}},
      {hours(24 * 25), {hours(240), hours(240), hours(120)}},
  };
  for (const auto& [wait, expected_steps] : cases) {
    SCOPED_TRACE(duration_cast<milliseconds>(wait).count());
    auto now = start;
    std::vector<steady_clock::duration> steps;
    // The step has to advance the clock, since the loop measures what is left by reading it again.
    detail::wait_until(start + wait, [&] { return now; }, [&](steady_clock::duration step) {
      steps.push_back(step);
      now += step;
    });
    EXPECT_EQ(steps, expected_steps);
  }
  const auto deadline = steady_clock::now() + milliseconds(3);
  // Uses the default clock and sleep. Returning late is allowed, returning before the deadline is
  // not.
  detail::wait_until(deadline);
  EXPECT_GE(steady_clock::now(), deadline);
}

}  // namespace
}  // namespace qel::files
