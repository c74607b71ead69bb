/*
 * Exercises the NT file calls on sandbox files opened through CreateFileW. The helpers build the
 * variable-length records and return the raw status, so each test can compare statuses directly
 * and then look at the file system for the effect. Covered are names after outside renames, short
 * buffers, renames with and without replacement, missing access, deletion at close, an injected
 * failure and the look-up by name in ntdll.dll.
 */
#include "platform/ntifs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/libloaderapi.h"
#include "platform/testing/fault_injection.h"
#include "platform/unicode.h"
#include "platform/winerror.h"
#include "sandbox.h"
#include "test_helpers.h"

namespace qel::platform {
namespace {

using qel::test::sandbox_path;
using qel::test::write_file;

// The default access includes DELETE, which renaming and marking for deletion both require. All
// three kinds of sharing are granted, so this handle stands in the way of no other open.
HANDLE open_existing(const std::string& path, DWORD access = DELETE | FILE_READ_DATA | FILE_APPEND_DATA) {
  return CreateFileW(unicode::utf8_to_wide(path).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Reads the whole FileNameLength, which is valid only when the name was not cut; the status check
// covers that, and 4096 bytes are ample for sandbox paths.
std::wstring name_of(HANDLE file) {
  std::vector<unsigned char> buffer(4096);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      NtQueryInformationFile(file, &io, buffer.data(), static_cast<ULONG>(buffer.size()), FileNameInformation);
  EXPECT_EQ(status, STATUS_SUCCESS);
  const auto* info = reinterpret_cast<const FILE_NAME_INFORMATION*>(buffer.data());
  return std::wstring(info->FileName, info->FileNameLength / sizeof(WCHAR));
}

NTSTATUS rename_to(HANDLE file, const std::wstring& name, bool replace) {
  // Room for the fixed part and the whole name. No terminator is needed, because FileNameLength
  // bounds the name.
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFORMATION) + name.size() * sizeof(WCHAR));
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  info->ReplaceIfExists = replace ? 1 : 0;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(WCHAR));
  name.copy(info->FileName, name.size());
  IO_STATUS_BLOCK io{};
  return NtSetInformationFile(file, &io, info, static_cast<ULONG>(buffer.size()), FileRenameInformation);
}

NTSTATUS mark_for_deletion(HANDLE file) {
  FILE_DISPOSITION_INFORMATION info{1};
  IO_STATUS_BLOCK io{};
  return NtSetInformationFile(file, &io, &info, sizeof info, FileDispositionInformation);
}

TEST(NtFileInformation, NameFollowsRenamesMadeElsewhere) {
  const std::string first = write_file(sandbox_path("logs/a.log"), "x");
  HANDLE file = open_existing(first);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(name_of(file), unicode::utf8_to_wide(first));
  // Renamed with the plain system call, behind the layer's back: the handle must report the new
  // name because the query asks the kernel and not a path stored at opening.
  ASSERT_EQ(::rename(first.c_str(), sandbox_path("logs/b.log").c_str()), 0);
  EXPECT_EQ(name_of(file), unicode::utf8_to_wide(sandbox_path("logs/b.log")));
  CloseHandle(file);
}

TEST(NtFileInformation, NameCutToTheBufferReportsOverflowAndFullLength) {
  const std::string path = write_file(sandbox_path("a-rather-long-name.log"), "");
  HANDLE file = open_existing(path);
  // Space for the length field and two characters, far less than the path needs.
  unsigned char buffer[sizeof(ULONG) + 2 * sizeof(WCHAR)];
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(NtQueryInformationFile(file, &io, buffer, sizeof buffer, FileNameInformation), STATUS_BUFFER_OVERFLOW);
  // The full length is reported although only two characters were copied. Comparing with
  // path.size() relies on an ASCII path, where bytes and characters agree in number.
  EXPECT_EQ(reinterpret_cast<FILE_NAME_INFORMATION*>(buffer)->FileNameLength, path.size() * sizeof(WCHAR));
  // Two bytes cannot hold even the length field, so this is a mismatch and not an overflow.
  EXPECT_EQ(NtQueryInformationFile(file, &io, buffer, 2, FileNameInformation), STATUS_INFO_LENGTH_MISMATCH);
  // The rename class can be set but not queried.
  EXPECT_EQ(NtQueryInformationFile(file, &io, buffer, sizeof buffer, FileRenameInformation), STATUS_INVALID_INFO_CLASS);
  EXPECT_EQ(NtQueryInformationFile(file, &io, buffer, sizeof buffer, static_cast<FILE_INFORMATION_CLASS>(99)),
            STATUS_INVALID_INFO_CLASS);
  CloseHandle(file);
}

TEST(NtFileInformation, RenameInsideItsFolderWithAndWithoutReplacing) {
  const std::string path = write_file(sandbox_path("d/x.log"), "new");
  write_file(sandbox_path("d/x.log.old"), "old");
  HANDLE file = open_existing(path);
  // The bare name is taken inside folder d. The refused attempt must leave the old content alone
  // and the handle usable, since the same handle then renames with replacement.
  EXPECT_EQ(rename_to(file, L"x.log.old", false), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(RtlNtStatusToDosError(STATUS_OBJECT_NAME_COLLISION), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(qel::test::read_file(sandbox_path("d/x.log.old")), "old");
  EXPECT_EQ(rename_to(file, L"x.log.old", true), STATUS_SUCCESS);
  EXPECT_EQ(qel::test::read_file(sandbox_path("d/x.log.old")), "new");
  EXPECT_FALSE(qel::test::path_exists(path));
  CloseHandle(file);
}

// Reading alone gives no right to rename or delete; both requests stop at the access check, before
// the file is touched.
TEST(NtFileInformation, RenameNeedsDeleteAccess) {
  const std::string path = write_file(sandbox_path("r.log"), "");
  HANDLE file = open_existing(path, FILE_READ_DATA);
  EXPECT_EQ(rename_to(file, L"s.log", false), STATUS_ACCESS_DENIED);
  EXPECT_EQ(mark_for_deletion(file), STATUS_ACCESS_DENIED);
  CloseHandle(file);
}

// The rename comes first to show that the deletion follows the file to its new name. Marking alone
// removes nothing: the file is still there until the handle is closed.
TEST(NtFileInformation, DeletionTakesEffectAtTheLastClose) {
  const std::string path = write_file(sandbox_path("gone.log"), "");
  HANDLE file = open_existing(path);
  ASSERT_EQ(rename_to(file, L"gone.log.to_delete", false), STATUS_SUCCESS);
  ASSERT_EQ(mark_for_deletion(file), STATUS_SUCCESS);
  EXPECT_TRUE(qel::test::path_exists(sandbox_path("gone.log.to_delete")));
  CloseHandle(file);
  EXPECT_FALSE(qel::test::path_exists(sandbox_path("gone.log.to_delete")));
}

TEST(NtFileInformation, InjectedFailureBecomesItsStatus) {
  qel::platform::testing::failure_scope scope;
  const std::string path = write_file(sandbox_path("busy.log"), "");
  HANDLE file = open_existing(path);
  // No other handle has the file open, so the violation can come only from the injected error. It
  // is raised before the rename, which is why the old path must still exist.
  qel::platform::testing::inject_failure("NtSetInformationFile", ERROR_SHARING_VIOLATION);
  EXPECT_EQ(rename_to(file, L"other.log", true), STATUS_SHARING_VIOLATION);
  EXPECT_EQ(RtlNtStatusToDosError(STATUS_SHARING_VIOLATION), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(qel::test::path_exists(path));
  CloseHandle(file);
}

// Windows programs commonly reach these functions through GetProcAddress, so each name has to
// resolve there.
TEST(NtFileInformation, ExportedByTheNtdllPseudoModule) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  for (const char* name : {"NtQueryInformationFile", "NtSetInformationFile", "RtlNtStatusToDosError"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(GetProcAddress(ntdll, name), nullptr);
  }
  // This status is not in the translation table and takes the fallback.
  EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(0xC0001234)), ERROR_MR_MID_NOT_FOUND);
}

}  // namespace
}  // namespace qel::platform
