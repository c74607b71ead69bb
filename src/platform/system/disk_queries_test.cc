/*
 * Tests the disk queries against both a sysfs tree built in the sandbox and the machine's own, and
 * the raw SMBIOS table against entry points built in memory. The sandbox cases fix exact names and
 * serials, while those on the real machine check error codes and relations between values, and
 * skip where the hardware offers nothing to compare. The order in which fake_sysfs makes the disks
 * is deliberately not the sorted one.
 */
#include "platform/disk_queries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

#include "platform/errhandlingapi.h"
#include "platform/sysinfoapi.h"
#include "platform/system/disk_queries.h"
#include "platform/system/firmware_table.h"
#include "sandbox.h"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

// A sysfs tree as the kernel lays it out: /sys/block/<disk> with partitions inside, and
// /sys/dev/block/MAJ:MIN links to both.
std::string fake_sysfs() {
  const fs::path sys = test::sandbox_path("sys");
  // loop0 is there to be left out of the listing, though its serial can still be asked for by
  // name.
  for (const char* disk : {"sda", "nvme0n1", "loop0", "sdb"}) fs::create_directories(sys / "block" / disk);
  fs::create_directories(sys / "block" / "sda" / "sda2");
  // This file is what marks sda2 as a partition, so that 8:2 leads to sda.
  test::write_file((sys / "block" / "sda" / "sda2" / "partition").string(), "2\n");
  fs::create_directories(sys / "dev" / "block");
  // The target is relative to the folder holding the link, so two steps up from sys/dev/block
  // reach sys.
  fs::create_directory_symlink("../../block/sda/sda2", sys / "dev" / "block" / "8:2");
  fs::create_directory_symlink("../../block/nvme0n1", sys / "dev" / "block" / "259:0");
  fs::create_directories(sys / "block" / "sda" / "device");
  test::write_file((sys / "block" / "sda" / "device" / "serial").string(), "  SDA-SERIAL \n");
  test::write_file((sys / "block" / "nvme0n1" / "serial").string(), "NVME-1");
  fs::create_directories(sys / "block" / "sdb" / "device");
  // The explicit length of 12 is needed because the data starts with a zero byte, where a plain C
  // string would end: 4 header bytes and 8 of text, of which the header declares 5.
  test::write_file((sys / "block" / "sdb" / "device" / "vpd_pg80").string(),
                   std::string("\x00\x80\x00\x05VPD-9xx", 12));
  return sys.string();
}

TEST(DiskQueries, ListsWholeDisksInOrder) {
  const std::string sys = fake_sysfs();
  EXPECT_EQ(detail::list_disks(sys), (std::vector<std::string>{"nvme0n1", "sda", "sdb"}));
  EXPECT_EQ(detail::whole_disk_of(sys, 8, 2), "sda");
  EXPECT_EQ(detail::whole_disk_of(sys, 259, 0), "nvme0n1");
  EXPECT_EQ(detail::whole_disk_of(sys, 0, 31), "");  // an overlay or tmpfs root
}

TEST(DiskQueries, SerialFromSysfsOrTheUnitSerialPage) {
  const std::string sys = fake_sysfs();
  struct Case {
    const char* disk;
    DWORD error;
    std::string serial;
  };
  const Case cases[] = {
      {"sda", 0, "  SDA-SERIAL \n"},                        // raw: the caller trims
      {"nvme0n1", 0, "NVME-1"},       {"sdb", 0, "VPD-9"},  // page length 5 of the 8 bytes present
      {"loop0", ERROR_NOT_FOUND, ""}, {"sdz", ERROR_FILE_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk);
    // Fresh for each case, so the serial of one disk cannot pass for that of the next.
    std::string serial;
    EXPECT_EQ(detail::read_storage_serial(sys, c.disk, serial), c.error);
    EXPECT_EQ(serial, c.serial);
  }
}

TEST(DiskQueries, ArgumentsAndAMachineWithoutDisks) {
  EXPECT_EQ(GetSystemDiskNumber(nullptr), ERROR_INVALID_PARAMETER);
  BYTE identify[512];
  // The command is checked before the disk number, so this holds even where disk 0 does not exist.
  EXPECT_EQ(GetDiskIdentifyData(0, 0x12, identify), ERROR_INVALID_PARAMETER);
  DWORD length = 0;
  // A null buffer is valid with size 0, so the error comes from the disk number, which is far
  // beyond any list.
  EXPECT_EQ(GetStorageDeviceSerial(100000, nullptr, 0, &length), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetDiskIdentifyData(100000, 0xEC, identify), ERROR_FILE_NOT_FOUND);
}

// The system disk, its serial and its identify data name their disk by number: the disks are
// listed once for the process, not once per query.
TEST(DiskQueries, OneProcessListsTheDisksOnce) {
  // An empty listing is not kept, so without disks each query would list again and the count would
  // grow.
  if (detail::list_disks("/sys").empty()) GTEST_SKIP() << "this machine lists no disks";
  // The results are ignored: a missing serial or a device that may not be opened does not change
  // the number of listings.
  const auto ask = [] {
    DWORD number = 0;
    GetSystemDiskNumber(&number);
    char serial[256];
    DWORD length = 0;
    GetStorageDeviceSerial(number, serial, sizeof serial, &length);
    BYTE identify[512];
    GetDiskIdentifyData(number, 0xEC, identify);
  };
  ask();
  // Taken after the first round, because the check above and the first query may each have added a
  // listing.
  const std::uint64_t listed = detail::disk_listings();
  ask();
  ask();
  EXPECT_EQ(detail::disk_listings(), listed);
}

// Builds the shortest 2.x entry point version_of accepts, 0x1F bytes, with the revision packed
// into the last one: 2 and 8 give 0x28.
std::string entry_point_2(std::uint8_t major, std::uint8_t minor) {
  std::string ep(0x1F, '\0');
  ep.replace(0, 4, "_SM_");
  ep[6] = static_cast<char>(major);
  ep[7] = static_cast<char>(minor);
  ep.replace(0x10, 5, "_DMI_");
  ep[0x1E] = static_cast<char>(major << 4 | minor);
  return ep;
}

TEST(FirmwareTable, RawSmbiosHeaderFromEachEntryPoint) {
  const std::string table("\x01\x04\x00\x01\x00\x00", 6);
  std::string ep3(0x18, '\0');
  ep3.replace(0, 5, "_SM3_");
  // The 3.x form keeps major, minor and revision in three bytes of their own, one place later than
  // 2.x has its major.
  ep3[7] = 3, ep3[8] = 4, ep3[9] = 1;
  std::string legacy(0x0F, '\0');
  legacy.replace(0, 5, "_DMI_");
  // The legacy form has only this byte, whose halves 2 and 1 become major and minor.
  legacy[0x0E] = 0x21;
  struct Case {
    const char* name;
    std::string entry_point;
    std::vector<std::uint8_t> header;  // empty: no table
  };
  const Case cases[] = {
      {"2.x", entry_point_2(2, 8), {0, 2, 8, 0x28, 6, 0, 0, 0}},
      {"3.x", ep3, {0, 3, 4, 1, 6, 0, 0, 0}},
      {"legacy", legacy, {0, 2, 1, 0x21, 6, 0, 0, 0}},
      {"short 2.x", entry_point_2(2, 8).substr(0, 0x10), {}},
      {"unknown anchor", std::string(0x20, 'x'), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = detail::raw_smbios_table(c.entry_point, table);
    if (c.header.empty()) {
      EXPECT_TRUE(raw.empty());
      continue;
    }
    // Eight header bytes come before the table; its size of 6 appears as 6, 0, 0, 0, lowest byte
    // first.
    ASSERT_EQ(raw.size(), 8 + table.size());
    EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.begin() + 8), c.header);
    EXPECT_EQ(std::string(raw.begin() + 8, raw.end()), table);
  }
}

TEST(FirmwareTable, OnlyTheRawSmbiosProvider) {
  // The provider is checked before any file is read, so this part gives the same result on every
  // machine.
  EXPECT_EQ(GetSystemFirmwareTable(0x41435049 /* 'ACPI' */, 0, nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  if (std::ifstream("/sys/firmware/dmi/tables/DMI")) GTEST_SKIP() << "this machine has firmware tables";
  EXPECT_EQ(GetSystemFirmwareTable(0x52534D42, 0, nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
}

TEST(DiskPerformance, CountersOfTheBlockDeviceUnderAPath) {
  struct stat root_stat {};
  // stat follows the link to the test executable, so this is the device of the file system it lies
  // on.
  ASSERT_EQ(::stat("/proc/self/exe", &root_stat), 0);
  const std::string stat_path = "/sys/dev/block/" + std::to_string(major(root_stat.st_dev)) + ":" +
                                std::to_string(minor(root_stat.st_dev)) + "/stat";
  DISK_PERFORMANCE_TIMES first{}, second{};
  const DWORD result = QueryDiskPerformanceOfPath(L"/proc/self/exe", &first);
  // Device numbers without a sysfs entry are reported as not found, which is checked before the
  // test is skipped.
  if (!fs::exists(stat_path)) {
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_NOT_FOUND));
    GTEST_SKIP() << "the executable's file system has no block device counters here";
  }
  ASSERT_EQ(result, static_cast<DWORD>(ERROR_SUCCESS));
  std::ifstream counters(stat_path);
  ULONGLONG fields[10] = {};
  for (ULONGLONG& field : fields) counters >> field;
  EXPECT_GE(first.ReadTime, fields[3] * 10'000 - 10'000'000) << "read ticks, ms to 100 ns";
  EXPECT_LE(first.IdleTime, first.QueryTime);
  ASSERT_EQ(QueryDiskPerformanceOfPath(L"/proc/self/exe", &second), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_GE(second.QueryTime, first.QueryTime);
  // Query time minus idle time is the busy time. The allowance of 10,000 units is 1 ms, the
  // resolution of the kernel's counters.
  EXPECT_LE(second.QueryTime - second.IdleTime - (first.QueryTime - first.IdleTime),
            second.QueryTime - first.QueryTime + 10'000)
      << "busy time grows no faster than the clock";
}

TEST(DiskPerformance, FileSystemsWithoutABlockDeviceAreUnknown) {
  DISK_PERFORMANCE_TIMES times{};
  // The path exists, so stat succeeds; it is the missing counter file that gives this error,
  // unlike the nonexistent path below.
  EXPECT_EQ(QueryDiskPerformanceOfPath(L"/proc", &times), static_cast<DWORD>(ERROR_NOT_FOUND)) << "procfs";
  if (fs::exists("/dev/shm")) {
    EXPECT_EQ(QueryDiskPerformanceOfPath(L"/dev/shm", &times), static_cast<DWORD>(ERROR_NOT_FOUND)) << "tmpfs";
  }
  EXPECT_EQ(QueryDiskPerformanceOfPath(L"/no-such-path", &times), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(QueryDiskPerformanceOfPath(nullptr, &times), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace qel::platform
