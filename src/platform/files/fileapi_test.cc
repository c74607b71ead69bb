/*
 * Checks the file calls of fileapi.h, and the path helpers beside them, against the real file
 * system: what each returns, which last error it leaves and what is on disk afterwards. Most tests
 * set up a file or folder in the sandbox with POSIX calls or write_file, act on it through the
 * Windows-style call, then compare with stat, a read or a known value. Tables hold the cases where
 * only arguments and results differ. The last tests arm injected failures and check which call
 * receives them.
 */
#include "platform/fileapi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>

#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"
#include "platform/shlwapi.h"
#include "platform/testing/fault_injection.h"
#include "platform/testing/file_time_grain.h"
#include "platform/unicode.h"
#include "platform/winerror.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

using qel::test::sandbox_path;
using qel::test::write_file;

// One CreateFileW call and its outcome. The error is compared on success as well, because an open
// that finds the file already there succeeds and still reports ERROR_ALREADY_EXISTS.
struct open_case {
  const char* name;
  bool exists;
  DWORD access, share, disposition, flags;
  bool opens;
  DWORD error;  // last error after the call
};

// The last error is not reset between cases, so a success that expects 0 needs CreateFileW to
// clear it: "truncate existing" runs right after a case that left ERROR_FILE_NOT_FOUND.
TEST(FileApi, CreateFileDispositionsAndFlags) {
  const open_case cases[] = {
      {"new on missing", false, GENERIC_WRITE, 0, CREATE_NEW, 0, true, 0},
      {"new on existing", true, GENERIC_WRITE, 0, CREATE_NEW, 0, false, ERROR_FILE_EXISTS},
      {"always on existing", true, GENERIC_WRITE, 0, CREATE_ALWAYS, 0, true, ERROR_ALREADY_EXISTS},
      {"always on missing", false, GENERIC_WRITE, 0, CREATE_ALWAYS, 0, true, 0},
      {"open always on existing", true, GENERIC_READ, 7, OPEN_ALWAYS, 0, true, ERROR_ALREADY_EXISTS},
      {"existing on missing", false, GENERIC_READ, 7, OPEN_EXISTING, 0, false, ERROR_FILE_NOT_FOUND},
      {"truncate existing", true, GENERIC_WRITE, 0, TRUNCATE_EXISTING, 0, true, 0},
      {"unknown disposition", true, GENERIC_READ, 0, 9, 0, false, ERROR_INVALID_PARAMETER},
      {"unknown share bit", true, GENERIC_READ, 8, OPEN_EXISTING, 0, false, ERROR_INVALID_PARAMETER},
      {"unknown access bit", true, 0x200, 0, OPEN_EXISTING, 0, false, ERROR_INVALID_PARAMETER},
      {"overlapped unsupported", true, GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, false,
       ERROR_INVALID_PARAMETER},
      {"attribute and hints", true, GENERIC_READ, 1, OPEN_EXISTING,
       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_WRITE_THROUGH, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a file named after it, which lets the checks after the loop find the results
    // of two of them.
    const std::string path = sandbox_path(std::string("d/") + c.name);
    ::unlink(path.c_str());
    // A case without the file still needs its folder, or the error would be about the path and not
    // the file. mkdir fails harmlessly when the folder is there.
    if (c.exists)
      write_file(path, "old");
    else
      ::mkdir(sandbox_path("d").c_str(), 0755);
    HANDLE h =
        CreateFileW(unicode::utf8_to_wide(path).c_str(), c.access, c.share, nullptr, c.disposition, c.flags, nullptr);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_EQ(GetLastError(), c.error);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // Both dispositions open an existing file, but only truncation may empty it; OPEN_ALWAYS has to
  // keep the old bytes.
  EXPECT_EQ(qel::test::read_file(sandbox_path("d/truncate existing")), "");
  EXPECT_EQ(qel::test::read_file(sandbox_path("d/open always on existing")), "old");
}

// A missing folder on the way gives ERROR_PATH_NOT_FOUND, unlike the ERROR_FILE_NOT_FOUND of a
// missing last name. An existing folder is refused with ERROR_ACCESS_DENIED unless the caller
// passes FILE_FLAG_BACKUP_SEMANTICS.
TEST(FileApi, MissingParentIsPathNotFoundAndFoldersNeedBackupSemantics) {
  EXPECT_EQ(CreateFileW(unicode::utf8_to_wide(sandbox_path("no/such")).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                        0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  const std::wstring folder = unicode::utf8_to_wide(sandbox_path("tmp"));
  EXPECT_EQ(CreateFileW(folder.c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // In the Windows API these two rights share their bits with FILE_WRITE_DATA and
  // FILE_APPEND_DATA, while Linux refuses to open a directory for writing. The open works only if
  // the bits are not turned into write access for a folder.
  HANDLE h = CreateFileW(folder.c_str(), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, 7, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_TRUE(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  CloseHandle(h);
}

// Follows one file pointer through the calls: the write moves it to 10, the read at an offset
// leaves it there, the seek puts it at 6, and SetEndOfFile cuts the file at that place.
TEST(FileApi, TransfersAtOffsetsAndCutsAtThePointer) {
  const std::wstring path = unicode::utf8_to_wide(sandbox_path("data"));
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &done, nullptr));
  // The zeroed record leaves OffsetHigh at 0, so the read starts at byte 2 and four bytes give
  // "2345".
  OVERLAPPED at{};
  at.Offset = 2;
  char buffer[4] = {};
  ASSERT_TRUE(ReadFile(h, buffer, 4, &done, &at));
  EXPECT_EQ(std::string(buffer, done), "2345");
  LARGE_INTEGER position{};
  // Moving by zero from the current position changes nothing and reports where the pointer is.
  ASSERT_TRUE(SetFilePointerEx(h, LARGE_INTEGER{}, &position, FILE_CURRENT));
  EXPECT_EQ(position.QuadPart, 10);  // the positioned read left the pointer alone
  LARGE_INTEGER distance{};
  distance.QuadPart = 6;
  ASSERT_TRUE(SetFilePointerEx(h, distance, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(h));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 6);
  CloseHandle(h);
  // The file itself is writable, so the refusal below comes from the access this handle was opened
  // with.
  HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(WriteFile(reader, "x", 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(reader);
}

// Append access alone has to put the data at the end, with no seek by the caller: 5 bytes of
// "head;" and 4 of "tail" make the size of 9. The file must stay reachable by its path until the
// handle is closed, and be gone after it.
TEST(FileApi, AppendOnlyAndDeleteOnClose) {
  const std::string path = write_file(sandbox_path("journal"), "head;");
  HANDLE h = CreateFileW(unicode::utf8_to_wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, 7, nullptr, OPEN_EXISTING,
                         FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, "tail", 4, &done, nullptr));
  EXPECT_EQ(qel::test::read_file(path), "head;tail");
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  struct stat st {};
  ::stat(path.c_str(), &st);
  // An inode number can be wider than 32 bits; the cast keeps its low half, which is what this
  // field holds.
  EXPECT_EQ(info.nFileIndexLow, static_cast<DWORD>(st.st_ino));
  EXPECT_EQ(info.nFileSizeLow, 9u);
  EXPECT_EQ(info.nNumberOfLinks, 1u);
  CloseHandle(h);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

// Every write to /dev/full fails with ENOSPC, which gives a full disk without filling one. The
// link is followed because the open does not pass the reparse flag.
TEST(FileApi, FullDiskIsErrorDiskFull) {
  const std::string link = sandbox_path("full");
  ASSERT_EQ(::symlink("/dev/full", link.c_str()), 0);
  HANDLE h = CreateFileW(unicode::utf8_to_wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Starts at 7 so that the check for 0 proves the failed write stored its count.
  DWORD done = 7;
  EXPECT_FALSE(WriteFile(h, "abc", 3, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(done, 0u);
  CloseHandle(h);
}

// Attributes are derived from what Linux has: a leading dot means hidden, mode 0444 means
// read-only, and FILE_ATTRIBUTE_NORMAL appears only when nothing else applies. Links are described
// themselves and not followed, yet a link to a folder also carries the directory bit, so the kind
// of its target still counts.
TEST(FileApi, AttributesOfFilesFoldersAndLinks) {
  write_file(sandbox_path("f/plain"), "12345");
  write_file(sandbox_path("f/.hidden"), "");
  write_file(sandbox_path("f/locked"), "");
  ::chmod(sandbox_path("f/locked").c_str(), 0444);
  ::symlink("plain", sandbox_path("f/to-file").c_str());
  ::symlink("..", sandbox_path("f/to-folder").c_str());
  const std::pair<const char*, DWORD> cases[] = {
      {"f/plain", FILE_ATTRIBUTE_NORMAL},
      {"f/.hidden", FILE_ATTRIBUTE_HIDDEN},
      {"f/locked", FILE_ATTRIBUTE_READONLY},
      {"f", FILE_ATTRIBUTE_DIRECTORY},
      {"f/to-file", FILE_ATTRIBUTE_REPARSE_POINT},
      {"f/to-folder", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
  };
  // Compared for equality, so an extra bit fails as much as a missing one.
  for (const auto& [name, attributes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(GetFileAttributesW(unicode::utf8_to_wide(sandbox_path(name)).c_str()), attributes);
  }
  // The folder f exists and g does not, which is the whole difference between the two error codes
  // that follow.
  EXPECT_EQ(GetFileAttributesW(unicode::utf8_to_wide(sandbox_path("f/none")).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(unicode::utf8_to_wide(sandbox_path("g/none")).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Read-only files cannot be deleted until the attribute goes.
  EXPECT_FALSE(DeleteFileW(unicode::utf8_to_wide(sandbox_path("f/locked")).c_str()));
  // unlink on Linux goes by the permissions of the folder and not by the mode of the file, so this
  // refusal has to be made by DeleteFileW.
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(SetFileAttributesW(unicode::utf8_to_wide(sandbox_path("f/locked")).c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(unicode::utf8_to_wide(sandbox_path("f/locked")).c_str()));
  // Being a directory is a fact about the file and not a setting, so asking for it is an invalid
  // parameter.
  EXPECT_FALSE(SetFileAttributesW(unicode::utf8_to_wide(sandbox_path("f/plain")).c_str(), FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  EXPECT_FALSE(GetFileAttributesExW(unicode::utf8_to_wide(sandbox_path("f/plain")).c_str(),
                                    static_cast<GET_FILEEX_INFO_LEVELS>(99), &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // DeleteFileW is for files; a folder gives ERROR_ACCESS_DENIED.
  EXPECT_FALSE(DeleteFileW(unicode::utf8_to_wide(sandbox_path("f")).c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// FILETIME counts steps of 100 ns from 1601, and 116444736000000000 is the distance to 1970. So
// 1234567890 s and 500 ns become 12345678900000000 + 5 steps after it.
TEST(FileApi, TimesMatchStat) {
  const std::string path = write_file(sandbox_path("t"), "abc");
  // utimensat takes the access time first and the modification time second.
  const struct timespec times[2] = {{1000000000, 0}, {1234567890, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(unicode::utf8_to_wide(path).c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(filetime_to_u64(data.ftLastWriteTime), 116444736000000000ULL + 12345678900000000ULL + 5);
  EXPECT_EQ(filetime_to_u64(data.ftLastAccessTime), 116444736000000000ULL + 10000000000000000ULL);
  // utimensat cannot set a birth time, so only a lower bound is certain here.
  EXPECT_GT(filetime_to_u64(data.ftCreationTime), 116444736000000000ULL);
  EXPECT_EQ(data.nFileSizeLow, 3u);
  // %W prints the birth time in whole seconds, or 0 when it is unknown. The FILETIME is therefore
  // divided by 10000000 before the two are compared.
  const auto stat_birth = qel::test::run_command("stat -c %W " + path);
  const long long birth = std::stoll(stat_birth);
  if (birth > 0) {  // the file system records birth times: that is the creation time
    EXPECT_EQ((filetime_to_u64(data.ftCreationTime) - 116444736000000000ULL) / 10000000,
              static_cast<unsigned long long>(birth));
  }
}

// The tests' coarse grain: every time reported by path and by handle is rounded down to it,
// and the file system's own times come back when it ends.
TEST(FileApi, TimesRoundedToATestGrain) {
  const std::string path = write_file(sandbox_path("grain"), "abc");
  // Both fractions have more digits than a FILETIME keeps: 123456789 ns becomes 1234567 steps and
  // 987654321 ns becomes 9876543.
  const struct timespec times[2] = {{1000000000, 987654321}, {1234567890, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const ULONGLONG epoch = 116444736000000000ULL;
  // Returns the write time and the access time, in steps since 1970, after checking that the path
  // and the handle report the same. It opens the file but reads nothing, so the access time set
  // above stays.
  const auto write_time = [&]() -> std::pair<ULONGLONG, ULONGLONG> {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // EXPECT and not ASSERT, since a failing ASSERT returns without a value and this lambda has to
    // return one.
    EXPECT_TRUE(GetFileAttributesExW(unicode::utf8_to_wide(path).c_str(), GetFileExInfoStandard, &data));
    HANDLE file = CreateFileW(unicode::utf8_to_wide(path).c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(GetFileInformationByHandle(file, &info));
    CloseHandle(file);
    EXPECT_EQ(filetime_to_u64(info.ftLastWriteTime), filetime_to_u64(data.ftLastWriteTime));
    EXPECT_EQ(filetime_to_u64(info.ftLastAccessTime), filetime_to_u64(data.ftLastAccessTime));
    return {filetime_to_u64(data.ftLastWriteTime) - epoch, filetime_to_u64(data.ftLastAccessTime) - epoch};
  };
  {
    // A grain of 100 means 100 ms, or 1000000 steps: the fraction 1234567 is cut to 1000000 and
    // 9876543 to 9000000. Rounding to the nearest would give 10000000 for the second.
    testing::file_time_grain_scope grain(100);
    EXPECT_EQ(write_time(), (std::pair<ULONGLONG, ULONGLONG>{12345678901000000ULL, 10000000009000000ULL}));
  }
  EXPECT_EQ(write_time(), (std::pair<ULONGLONG, ULONGLONG>{12345678901234567ULL, 10000000009876543ULL}));
}

// Only the last folder of a path is created. A second call for the same name fails, and a missing
// parent is an error of its own.
TEST(FileApi, CreateDirectoryCodes) {
  EXPECT_TRUE(CreateDirectoryW(unicode::utf8_to_wide(sandbox_path("a")).c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(unicode::utf8_to_wide(sandbox_path("a")).c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(unicode::utf8_to_wide(sandbox_path("x/y")).c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// The names are resolved as text, so none of these paths has to exist. Backslashes become slashes,
// a closing slash is kept, and ".." at the root stays at the root.
TEST(FileApi, FullPathNames) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"/a/b/../c/./d", L"/a/c/d"},
      {L"/a/b/", L"/a/b/"},
      {L"\\x\\..\\y", L"/y"},
      {L"/..", L"/"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(unicode::wide_to_utf8(in));
    wchar_t buffer[64];
    wchar_t* name = nullptr;
    // When the result fits, the return value is its length without the closing null.
    EXPECT_EQ(GetFullPathNameW(in.c_str(), 64, buffer, &name), out.size());
    EXPECT_EQ(std::wstring(buffer), out);
  }
  wchar_t small[2];
  // When it does not fit, the return value is the room needed, null included: 4 characters of
  // "/abc" and 1 make 5.
  EXPECT_EQ(GetFullPathNameW(L"/abc", 2, small, nullptr), 5u);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Larger than the cwd buffer by enough to hold "/rel" and the null as well.
  wchar_t buffer[4200];
  wchar_t* name = nullptr;
  GetFullPathNameW(L"rel", 4200, buffer, &name);
  EXPECT_EQ(std::wstring(buffer), unicode::utf8_to_wide(cwd) + L"/rel");
  // The pointer is set into the buffer, at the start of the last component.
  EXPECT_EQ(std::wstring(name), L"rel");
}

// The result ends in a slash. The string is built from the returned length, so a count that
// included the null would fail the comparison.
TEST(FileApi, TempPathFollowsTmpdir) {
  wchar_t buffer[512];
  const DWORD length = GetTempPathW(512, buffer);
  EXPECT_EQ(std::wstring(buffer, length), unicode::utf8_to_wide(sandbox_path("tmp/")));
}

// A pattern has to cover the whole name, whatever the case of its letters, and one match in a list
// is enough; blanks after a semicolon are skipped. A semicolon always separates, so "a;b" does not
// match a file of that name. "*.*" accepts a name without a dot, and an empty pattern matches
// nothing.
TEST(FileApi, PathMatchSpecLists) {
  const std::tuple<const wchar_t*, const wchar_t*, bool> cases[] = {
      {L"a.LOG", L"*.log", true},
      {L"a.log", L"*.txt; *.log", true},
      {L"a.log", L"*.txt;*.dmp", false},
      {L"abc", L"a?c", true},
      {L"ac", L"a?c", false},
      {L"noext", L"*.*", true},
      {L"x.tar.gz", L"*.gz", true},
      {L"x.gz.tar", L"*.gz", false},
      {L"a;b", L"a;b", false},
      {L"anything", L"*", true},
      {L"abc", L"", false},
      {L"aXbXc", L"a*b*c", true},
  };
  for (const auto& [file, pattern, match] : cases) {
    SCOPED_TRACE(unicode::wide_to_utf8(std::wstring(file) + L" ~ " + pattern));
    EXPECT_EQ(PathMatchSpecW(file, pattern), match ? TRUE : FALSE);
  }
}

// A leading slash, a leading backslash or a drive prefix makes a path absolute, even "c:" with
// nothing behind it. Empty and null both count as relative.
TEST(PathIsRelative, RootsAndDrivesAreNot) {
  const struct {
    const wchar_t* path;
    BOOL relative;
  } cases[] = {{L"/var/lib/x", FALSE}, {L"\\dumps", FALSE}, {L"C:\\dumps", FALSE}, {L"c:", FALSE},
               {L"log", TRUE},         {L"./log", TRUE},    {L"", TRUE},           {nullptr, TRUE}};
  for (const auto& c : cases) {
    // The null case needs its own label, as it cannot be converted to a string.
    SCOPED_TRACE(c.path ? unicode::wide_to_utf8(c.path) : "null");
    EXPECT_EQ(PathIsRelativeW(c.path), c.relative);
  }
}

// The file exists and could be opened, so the first error comes from the injection alone. Its
// count of 1 is used up by that call, and the same open then succeeds.
TEST(FileApi, InjectedSharingViolation) {
  testing::failure_scope scope;
  const std::string path = write_file(sandbox_path("shared"), "x");
  testing::inject_failure("CreateFileW", ERROR_SHARING_VIOLATION, 1, "shared");
  EXPECT_EQ(CreateFileW(unicode::utf8_to_wide(path).c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  HANDLE h = CreateFileW(unicode::utf8_to_wide(path).c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// Calls on an open handle match an injected failure by the path the handle was opened with;
// another file's calls go on.
TEST(FileApi, InjectedFailuresOfHandleCallsMatchTheHandlesPath) {
  testing::failure_scope scope;
  const std::string path = write_file(sandbox_path("target.bin"), "abc");
  const std::string other_path = write_file(sandbox_path("other.bin"), "abc");
  // Wraps calls with different parameters in one signature, so that the loop can treat them alike.
  // Each is a call that succeeds on a small file open for reading and writing.
  const struct {
    const char* function;
    std::function<BOOL(HANDLE)> call;
  } cases[] = {
      {"WriteFile",
       [](HANDLE h) {
         DWORD done = 0;
         return WriteFile(h, "x", 1, &done, nullptr);
       }},
      {"ReadFile",
       [](HANDLE h) {
         char c;
         DWORD done = 0;
         return ReadFile(h, &c, 1, &done, nullptr);
       }},
      {"GetFileSizeEx",
       [](HANDLE h) {
         LARGE_INTEGER size{};
         return GetFileSizeEx(h, &size);
       }},
      {"FlushFileBuffers", [](HANDLE h) { return FlushFileBuffers(h); }},
      {"SetEndOfFile", [](HANDLE h) { return SetEndOfFile(h); }},
  };
  HANDLE target = CreateFileW(unicode::utf8_to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 7, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  // Both handles serve every case, so their pointers carry over. On this one the write leaves the
  // pointer at 1 and the read at 2, and SetEndOfFile then shortens the three bytes to two.
  HANDLE other = CreateFileW(unicode::utf8_to_wide(other_path).c_str(), GENERIC_READ | GENERIC_WRITE, 7, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(target, INVALID_HANDLE_VALUE);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    testing::inject_failure(c.function, ERROR_DISK_FULL, 1, "target.bin");
    // The other file goes first, while the failure is still armed: if the path were ignored, this
    // call would take it. The target's first call then uses it up and the second one goes through.
    EXPECT_TRUE(c.call(other));
    EXPECT_FALSE(c.call(target));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_TRUE(c.call(target)) << "one use only";
  }
  CloseHandle(target);
  CloseHandle(other);
}

}  // namespace
}  // namespace qel::platform
