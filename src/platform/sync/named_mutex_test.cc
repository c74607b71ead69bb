#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/errhandlingapi.h"
#include "platform/handleapi.h"
#include "platform/synchapi.h"
#include "platform/winerror.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

constexpr const wchar_t* kName = L"Global\\TestMutex-1";

TEST(NamedMutex, ASecondHandleWaitsUntilTheOwnerReleases) {
  HANDLE first = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE second = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(second, 50), WAIT_TIMEOUT);
  EXPECT_FALSE(ReleaseMutex(second));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  EXPECT_TRUE(ReleaseMutex(first));
  EXPECT_EQ(WaitForSingleObject(second, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);  // already owned
  EXPECT_TRUE(ReleaseMutex(second));
  EXPECT_TRUE(CloseHandle(first));
  EXPECT_TRUE(CloseHandle(second));
}

TEST(NamedMutex, ClosingWithoutReleaseLeavesItAbandoned) {
  HANDLE owner = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(CloseHandle(owner));
  HANDLE next = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(next, INFINITE), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(next));
  EXPECT_TRUE(CloseHandle(next));
  HANDLE clean = CreateMutexW(nullptr, TRUE, kName);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(CloseHandle(clean));
}

TEST(NamedMutex, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  const std::string folder = test::sandbox_path("run/qel-lock");
  std::filesystem::create_directories(folder);
  const std::string target = test::sandbox_path("elsewhere");
  test::write_file(target, "");
  std::filesystem::create_symlink(target, folder + "/Global_TestMutex-1");
  EXPECT_EQ(CreateMutexW(nullptr, TRUE, kName), nullptr);
  EXPECT_EQ(CreateMutexW(nullptr, TRUE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(test::read_file(target), "");
}

// What CreateMutexW made: the folder its maker's, open to all for reading and searching and to
// its maker alone for writing; the file open to all.
TEST(NamedMutex, TheLockIsOpenToEveryAccount) {
  ::umask(022);
  HANDLE owner = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(owner, nullptr);
  struct stat folder {
  }, file{};
  ASSERT_EQ(::lstat(test::sandbox_path("run/qel-lock").c_str(), &folder), 0);
  ASSERT_EQ(::lstat(test::sandbox_path("run/qel-lock/Global_TestMutex-1").c_str(), &file), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  EXPECT_EQ(folder.st_uid, ::geteuid());
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(file.st_mode & 07777, 0666u);
  EXPECT_TRUE(CloseHandle(owner));
}

// Runs `body` in a copy of this process under the account "nobody"; its exit status.
template <typename Body>
int AsAnotherAccount(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(NamedMutexAccounts, AnotherAccountOpensWaitsForAndReleasesTheLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  std::filesystem::permissions(test::sandbox_path(""), std::filesystem::perms(0711));
  HANDLE owner = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(owner, nullptr);
  ASSERT_EQ(GetLastError(), ERROR_SUCCESS);
  // Held by root: the other account opens it, and its wait does not get it.
  EXPECT_EQ(AsAnotherAccount([] {
              HANDLE mutex = CreateMutexW(nullptr, TRUE, kName);
              if (mutex == nullptr) return 10 + static_cast<int>(GetLastError() % 80);
              if (GetLastError() != ERROR_ALREADY_EXISTS) return 2;
              return WaitForSingleObject(mutex, 0) == WAIT_TIMEOUT ? 0 : 3;
            }),
            0);
  EXPECT_TRUE(ReleaseMutex(owner));
  // Free: the other account takes it, and releases it.
  EXPECT_EQ(AsAnotherAccount([] {
              HANDLE mutex = CreateMutexW(nullptr, FALSE, kName);
              if (mutex == nullptr) return 10 + static_cast<int>(GetLastError() % 80);
              if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 4;
              return ReleaseMutex(mutex) && CloseHandle(mutex) ? 0 : 5;
            }),
            0);
  EXPECT_EQ(WaitForSingleObject(owner, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(owner));
  EXPECT_TRUE(CloseHandle(owner));
}

// The folder lies where only root creates entries (/run on a machine, the sandbox's run/ here):
// another account that comes first cannot make it, wherever the older world-writable place
// (/run/lock) lets it make folders, so it cannot hand a run as root a folder it controls. Once
// root has made the lock, that account shares it.
TEST(NamedMutexAccounts, AnotherAccountCannotMakeTheLockFolderFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  std::filesystem::permissions(test::sandbox_path(""), std::filesystem::perms(0711));
  std::filesystem::create_directories(test::sandbox_path("run/lock"));
  std::filesystem::permissions(test::sandbox_path("run"), std::filesystem::perms(0755));
  std::filesystem::permissions(test::sandbox_path("run/lock"), std::filesystem::perms(01777));
  EXPECT_EQ(AsAnotherAccount([] {
              if (::mkdir(test::sandbox_path("run/lock/qel").c_str(), 0755) != 0) return 1;
              if (CreateMutexW(nullptr, TRUE, kName) != nullptr) return 2;
              return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 10 + static_cast<int>(GetLastError() % 80);
            }),
            0);
  HANDLE owner = CreateMutexW(nullptr, TRUE, kName);
  ASSERT_NE(owner, nullptr) << GetLastError();
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  struct stat folder {};
  ASSERT_EQ(::lstat(test::sandbox_path("run/qel-lock").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  EXPECT_EQ(AsAnotherAccount([] {
              HANDLE mutex = CreateMutexW(nullptr, TRUE, kName);
              if (mutex == nullptr) return 10 + static_cast<int>(GetLastError() % 80);
              return GetLastError() == ERROR_ALREADY_EXISTS && WaitForSingleObject(mutex, 0) == WAIT_TIMEOUT ? 0 : 3;
            }),
            0);
  EXPECT_TRUE(ReleaseMutex(owner));
  EXPECT_TRUE(CloseHandle(owner));
}

// Decided on what was opened: a folder of another account (when root runs), a folder or parent
// that other accounts may write (they could make, swap or remove lock files, or the folder), a
// link in the folder's place, and a FIFO in the file's place, are refused without blocking.
TEST(NamedMutex, UntrustworthyFoldersAndSpecialFilesAreRefused) {
  const std::string folder = test::sandbox_path("run/qel-lock");
  const std::string elsewhere = test::sandbox_path("elsewhere");
  std::filesystem::create_directories(elsewhere);
  struct Case {
    const char* name;
    DWORD error;  // 0: any
    bool (*plant)(const std::string& folder, const std::string& elsewhere);
  };
  const Case cases[] = {
      {"folder of another account", ERROR_ACCESS_DENIED,
       [](const std::string& f, const std::string&) {
         if (::geteuid() != 0) return false;
         std::filesystem::create_directories(f);
         return ::chown(f.c_str(), 65534, 65534) == 0;
       }},
      {"folder others may write", ERROR_ACCESS_DENIED,
       [](const std::string& f, const std::string&) {
         std::filesystem::create_directories(f);
         std::filesystem::permissions(f, std::filesystem::perms(0777));
         return true;
       }},
      {"sticky folder open to all", ERROR_ACCESS_DENIED,
       [](const std::string& f, const std::string&) {
         std::filesystem::create_directories(f);
         std::filesystem::permissions(f, std::filesystem::perms(01777));
         return true;
       }},
      {"parent others may write", ERROR_ACCESS_DENIED,
       [](const std::string& f, const std::string&) {
         std::filesystem::create_directories(f);
         std::filesystem::permissions(std::filesystem::path(f).parent_path(), std::filesystem::perms(0777));
         return true;
       }},
      {"link in the folder's place", 0,
       [](const std::string& f, const std::string& e) {
         std::filesystem::create_directories(std::filesystem::path(f).parent_path());
         std::filesystem::create_directory_symlink(e, f);
         return true;
       }},
      {"FIFO in the file's place", ERROR_ACCESS_DENIED,
       [](const std::string& f, const std::string&) {
         std::filesystem::create_directories(f);
         return ::mkfifo((f + "/Global_TestMutex-1").c_str(), 0666) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    if (std::filesystem::exists(std::filesystem::path(folder).parent_path()))
      std::filesystem::permissions(std::filesystem::path(folder).parent_path(), std::filesystem::perms(0755));
    if (!c.plant(folder, elsewhere)) continue;
    EXPECT_EQ(CreateMutexW(nullptr, TRUE, kName), nullptr);
    if (c.error != 0) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  }
}

}  // namespace
}  // namespace qel::platform
