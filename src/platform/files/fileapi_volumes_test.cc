#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cwchar>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errhandlingapi.h"
#include "platform/fileapi.h"
#include "platform/files/mounts.h"
#include "platform/processthreadsapi.h"
#include "platform/psapi.h"
#include "platform/unicode.h"
#include "platform/winerror.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

TEST(Volumes, OnePerMountWithItsMountPath) {
  // The oracle: the mount points as the kernel lists them (no escaped characters expected).
  std::istringstream listing(qel::test::run_command("awk '{print $5}' /proc/self/mountinfo"));
  std::multiset<std::string> expected;
  for (std::string line; std::getline(listing, line);) expected.insert(line == "/" ? line : line + "/");
  std::multiset<std::string> found;
  wchar_t volume[64];
  HANDLE search = FindFirstVolumeW(volume, 64);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  do {
    const std::wstring name = volume;
    ASSERT_TRUE(name.starts_with(L"\\\\?\\Volume{") && name.ends_with(L"}\\")) << unicode::wide_to_utf8(name);
    DWORD needed = 0;
    EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(volume, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    std::wstring paths(needed, L'\0');
    ASSERT_TRUE(GetVolumePathNamesForVolumeNameW(volume, paths.data(), needed, &needed));
    found.insert(unicode::wide_to_utf8(paths.c_str()));
    wchar_t device[260];
    const std::wstring bare = name.substr(4, name.size() - 5);
    ASSERT_GT(QueryDosDeviceW(bare.c_str(), device, 260), 0u);
    EXPECT_TRUE(std::wstring(device).starts_with(L"\\Device\\QelVolume"));
  } while (FindNextVolumeW(search, volume, 64));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  FindVolumeClose(search);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(QueryDosDeviceW(L"Volume{nothing}", nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The names in the form the layer has always printed them ("%08x-%04x-%04x" of the mount's id,
// major and minor), for the mounts the kernel lists (awk reads their numbers) and at the edges of
// each field, and the device name of each.
std::wstring printed_volume_name(unsigned id, unsigned major, unsigned minor) {
  wchar_t text[64];
  std::swprintf(text, 64, L"\\\\?\\Volume{%08x-%04x-%04x-0000-000000000000}\\", id, major & 0xFFFF, minor & 0xFFFF);
  return text;
}

TEST(Volumes, NamesAreTheMountsNumbersInTheirFixedForm) {
  std::istringstream listing(
      qel::test::run_command("awk '{split($3, d, \":\"); print $1, d[1], d[2]}' /proc/self/mountinfo"));
  std::vector<std::wstring> expected, expected_devices;
  for (unsigned id, major, minor; listing >> id >> major >> minor;) {
    expected.push_back(printed_volume_name(id, major, minor));
    expected_devices.push_back(L"\\Device\\QelVolume" + std::to_wstring(id));
  }
  ASSERT_FALSE(expected.empty());
  std::vector<std::wstring> found, devices;
  wchar_t volume[64];
  HANDLE search = FindFirstVolumeW(volume, 64);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  do {
    found.push_back(volume);
    wchar_t device[260];
    const std::wstring bare = found.back().substr(4, found.back().size() - 5);
    ASSERT_GT(QueryDosDeviceW(bare.c_str(), device, 260), 0u);
    devices.push_back(device);
  } while (FindNextVolumeW(search, volume, 64));
  FindVolumeClose(search);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(devices, expected_devices);
  struct row {
    unsigned id, major, minor;
  };
  for (const row r : {row{0, 0, 0}, row{1, 8, 1}, row{0xF, 0xF, 0xF}, row{0x1234abcd, 0xFFFF, 0x10000},
                      row{0xFFFFFFFF, 0x12345, 0xFFFFFFFF}, row{4242, 254, 0}}) {
    const detail::mount_entry m = detail::make_mount_entry(r.id, r.major, r.minor, "/");
    EXPECT_EQ(m.volume, printed_volume_name(r.id, r.major, r.minor));
    EXPECT_EQ(m.device, L"\\Device\\QelVolume" + std::to_wstring(r.id));
  }
}

// The mount path of every volume the volume calls list.
std::multiset<std::string> listed_mount_paths() {
  std::multiset<std::string> paths;
  wchar_t volume[64];
  HANDLE search = FindFirstVolumeW(volume, 64);
  if (search == INVALID_HANDLE_VALUE) return paths;
  do {
    wchar_t names[4096];
    DWORD needed = 0;
    if (GetVolumePathNamesForVolumeNameW(volume, names, 4096, &needed)) paths.insert(unicode::wide_to_utf8(names));
  } while (FindNextVolumeW(search, volume, 64));
  FindVolumeClose(search);
  return paths;
}

// In a mount namespace of its own (nothing outside sees its mounts), after the table was read,
// a file system is mounted and unmounted: each listing after a change shows it. 0 when every
// listing was right, 10 when no such namespace can be made here, else the step that failed.
int mount_changes_outcome(const std::string& folder) {
  if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 10;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 10;
  const std::multiset<std::string> before = listed_mount_paths();
  if (before.empty() || before.count(folder + "/") != 0) return 11;
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) return 12;
  std::multiset<std::string> mounted = listed_mount_paths();
  if (mounted.count(folder + "/") != 1) return 13;
  mounted.erase(folder + "/");
  if (mounted != before) return 14;
  if (::umount(folder.c_str()) != 0) return 15;
  if (listed_mount_paths() != before) return 16;
  return 0;
}

// The mount table is read once and again only after the kernel reports a change; a forked
// child, which shares the parent's open files, follows its own table.
TEST(Volumes, ListingFollowsMountsAndUnmounts) {
  const std::string folder = std::filesystem::canonical(qel::test::sandbox_root()).string() + "/mount point";
  std::filesystem::create_directories(folder);
  ASSERT_FALSE(listed_mount_paths().empty());  // the parent's table, read before the child exists
  const pid_t child = ::fork();
  if (child == 0) ::_exit(mount_changes_outcome(folder));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "no mount namespace of its own can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(listed_mount_paths().count(folder + "/"), 0u);
}

// While no mount changes, the volume calls and the mapped file names read the mount table once
// (and open it once more to watch it), however often they are asked (strace shows the opens).
TEST(Volumes, TableIsReadOnceWhileNoMountChanges) {
  if (qel::test::in_traced_run()) {
    wchar_t name[4096];
    for (int round = 0; round < 5; ++round) {
      EXPECT_FALSE(listed_mount_paths().empty());
      EXPECT_GT(K32GetMappedFileNameW(GetCurrentProcess(), reinterpret_cast<void*>(&K32GetMappedFileNameW), name, 4096),
                0u);
    }
    return;
  }
  const std::string trace = qel::test::run_this_test_traced("openat");
  std::istringstream lines(trace);
  int opens = 0;
  for (std::string line; std::getline(lines, line);) opens += line.find("/proc/self/mountinfo") != std::string::npos;
  EXPECT_EQ(opens, 2) << trace;
}

TEST(Volumes, MappedFileNameIsDeviceFormOfTheExecutable) {
  wchar_t name[4096];
  auto* address = reinterpret_cast<void*>(&K32GetMappedFileNameW);
  const DWORD length = K32GetMappedFileNameW(GetCurrentProcess(), address, name, 4096);
  ASSERT_GT(length, 0u);
  const std::string text = unicode::wide_to_utf8(std::wstring(name, length));
  EXPECT_TRUE(text.starts_with("\\Device\\QelVolume")) << text;
  const std::string exe = qel::test::run_command("readlink /proc/" + std::to_string(::getpid()) + "/exe");
  const std::string file = exe.substr(exe.rfind('/') + 1, exe.size() - exe.rfind('/') - 2);
  EXPECT_TRUE(text.ends_with("/" + file)) << text;
  int local = 0;
  EXPECT_EQ(K32GetMappedFileNameW(GetCurrentProcess(), &local, name, 4096), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

}  // namespace
}  // namespace qel::platform
