// The volatile companion store: attached only when an operation may find something in it, with
// what other processes make volatile found all the same; and what a process wrote folded into
// the database files when it exits.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "env_scope.h"
#include "platform/registry/hardware_description.h"
#include "platform/testing/winreg_test_support.h"
#include "platform/winerror.h"
#include "platform/winreg.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

using testing::create_key;
using testing::open_key;
using testing::query_bytes;
using testing::regtool;

const std::string kCompanion = "run/qel/registry/machine.volatile.db";

// Whether this process holds the file open (a companion attached to a connection holds it).
bool HoldsOpen(const std::string& sandbox_file) {
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(test::sandbox_path(sandbox_file));
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == wanted) return true;
  }
  return false;
}

std::vector<std::wstring> SubKeysOf(HKEY key) {
  std::vector<std::wstring> names;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD size = 256;
    if (RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return names;
    names.emplace_back(name, size);
  }
}

DWORD SubKeyCount(HKEY key) {
  DWORD count = 0;
  EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            0);
  return count;
}

// This process's connections start again, as in a process that has just started.
void StartAsANewProcess() {
  const std::string root = ::getenv("QEL_ROOT");
  test::env_scope other("QEL_ROOT", root + "/other");
  RegCloseKey(create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE"));
}

std::uintmax_t LogSize(const std::string& database) {
  return std::filesystem::file_size(test::sandbox_path("var/lib/qel/registry/" + database + "-wal"));
}

// Persistent keys and values, a missing key, a listing, a deletion: none of them can meet a
// volatile key, so none opens the companion. The hardware description lives there: reading it
// opens the companion.
TEST(RegistryCompanion, OnlyWhatMayBeVolatileOpensTheCompanion) {
  // Another process makes the store: this one opens it as a process that starts later.
  int status = -1;
  regtool("set 'HKLM\\SOFTWARE\\Qel\\Product' Version REG_SZ 1.0", &status);
  ASSERT_EQ(status, 0);
  HKEY product = open_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qel\\Product", KEY_READ);
  EXPECT_EQ(query_bytes(product, L"Version"), testing::utf16z(L"1.0"));
  RegCloseKey(product);
  HKEY missing = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qel\\Missing", 0, KEY_READ, &missing),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  HKEY qel = open_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qel");
  EXPECT_EQ(SubKeysOf(qel), std::vector<std::wstring>{L"Product"});
  EXPECT_EQ(SubKeyCount(qel), 1u);
  RegCloseKey(create_key(qel, L"Written"));
  RegCloseKey(qel);
  EXPECT_FALSE(HoldsOpen(kCompanion));

  HKEY processor = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, detail::registry::processor_key_path, 0, KEY_READ, &processor),
            ERROR_SUCCESS);
  EXPECT_TRUE(HoldsOpen(kCompanion));
  LSTATUS read = -1;
  query_bytes(processor, detail::registry::processor_mhz_value, nullptr, &read);
  if (detail::registry::processor_mhz()) {
    EXPECT_EQ(read, ERROR_SUCCESS);
  }
  RegCloseKey(processor);
}

// The first process of a boot finds the hardware description though no process wrote it under
// this boot yet: HARDWARE opens the companion, and the companion's first use writes it.
TEST(RegistryCompanion, TheHardwareDescriptionIsThereForTheFirstProcessOfABoot) {
  int status = -1;
  regtool("set 'HKLM\\SOFTWARE\\Qel' Kept REG_DWORD 1", &status);
  ASSERT_EQ(status, 0);
  test::env_scope boot("QEL_BOOT_ID", "a-later-boot");
  EXPECT_EQ(SubKeysOf(HKEY_LOCAL_MACHINE), (std::vector<std::wstring>{L"SOFTWARE", L"HARDWARE"}));
  StartAsANewProcess();
  HKEY processor = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, detail::registry::processor_key_path, 0, KEY_READ, &processor),
            ERROR_SUCCESS);
  if (processor != nullptr) RegCloseKey(processor);
}

// Volatile keys another process makes after this one opened the hive, below a persistent key:
// a look-up finds them; in a process that starts later, so does a listing and the subkey count
// of the persistent key.
TEST(RegistryCompanion, VolatileKeysOfAnotherProcessAreFoundListedAndCounted) {
  int status = -1;
  regtool("set 'HKLM\\SOFTWARE\\Persistent' Kept REG_DWORD 1", &status);
  ASSERT_EQ(status, 0);
  HKEY software = open_key(HKEY_LOCAL_MACHINE, L"SOFTWARE");
  EXPECT_EQ(SubKeysOf(software), std::vector<std::wstring>{L"Persistent"});
  RegCloseKey(software);
  EXPECT_FALSE(HoldsOpen(kCompanion));
  regtool("set 'HKLM\\SOFTWARE\\Session\\Deeper' Pid REG_DWORD 7 --volatile", &status);
  ASSERT_EQ(status, 0);
  HKEY deeper = open_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Session\\Deeper", KEY_READ);
  EXPECT_EQ(query_bytes(deeper, L"Pid"), std::string("\x07\0\0\0", 4));
  RegCloseKey(deeper);

  StartAsANewProcess();
  software = open_key(HKEY_LOCAL_MACHINE, L"SOFTWARE");
  EXPECT_EQ(SubKeysOf(software), (std::vector<std::wstring>{L"Persistent", L"Session"}));
  EXPECT_EQ(SubKeyCount(software), 2u);
  RegCloseKey(software);
  StartAsANewProcess();
  software = open_key(HKEY_LOCAL_MACHINE, L"SOFTWARE");
  EXPECT_EQ(SubKeyCount(software), 2u);
  RegCloseKey(software);
}

// A store made before volatile roots were recorded: the first process of the new kind records
// the roots of the companion's keys, so that the others find them.
TEST(RegistryCompanion, AStoreWithoutARecordOfVolatileRootsGetsOne) {
  RegCloseKey(create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Old", REG_OPTION_VOLATILE));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(test::sandbox_path("var/lib/qel/registry/machine.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE volatile_roots", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  StartAsANewProcess();
  int status = -1;
  EXPECT_EQ(regtool("list 'HKLM\\SOFTWARE'", &status), "[Old]\n");
  EXPECT_EQ(status, 0);
  StartAsANewProcess();
  HKEY old = open_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Old", KEY_READ);
  RegCloseKey(old);
}

// A process that wrote leaves empty write-ahead logs behind (the files stay, with their modes);
// one that only read leaves them as they were.
TEST(RegistryCompanion, AProcessThatWroteLeavesEmptyLogsAtExit) {
  HKEY key = create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Logged");
  testing::set_dword(key, L"Value", 1);
  RegCloseKey(key);
  ASSERT_GT(LogSize("machine.db"), 0u) << "this process has not exited";
  int status = -1;
  regtool("get 'HKLM\\SOFTWARE\\Logged' Value", &status);
  ASSERT_EQ(status, 0);
  EXPECT_GT(LogSize("machine.db"), 0u) << "a reader folds nothing in";
  struct stat before {};
  ASSERT_EQ(::stat(test::sandbox_path("var/lib/qel/registry/machine.db-wal").c_str(), &before), 0);
  regtool("set 'HKLM\\SOFTWARE\\Logged' Other REG_DWORD 2", &status);
  ASSERT_EQ(status, 0);
  regtool("set 'HKLM\\SOFTWARE\\Session' Pid REG_DWORD 3 --volatile", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(LogSize("machine.db"), 0u);
  EXPECT_EQ(std::filesystem::file_size(test::sandbox_path(kCompanion + "-wal")), 0u);
  struct stat after {};
  ASSERT_EQ(::stat(test::sandbox_path("var/lib/qel/registry/machine.db-wal").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  // What the writers wrote is in the database files: this process reads it.
  HKEY logged = open_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Logged", KEY_READ);
  EXPECT_EQ(query_bytes(logged, L"Other"), std::string("\x02\0\0\0", 4));
  RegCloseKey(logged);
  HKEY session = open_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Session", KEY_READ);
  EXPECT_EQ(query_bytes(session, L"Pid"), std::string("\x03\0\0\0", 4));
  RegCloseKey(session);
}

}  // namespace
}  // namespace qel::platform
