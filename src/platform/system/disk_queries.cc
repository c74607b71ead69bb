/*
 * Answers questions about the machine's disks from sysfs and the device nodes under /dev. A disk
 * number is a position in the sorted list that process_disks keeps, so the number from
 * GetSystemDiskNumber can be handed to GetStorageDeviceSerial and GetDiskIdentifyData and names
 * the same disk there. QueryDiskPerformanceOfPath needs no such number: it goes from a path's
 * device number straight to the counters. The public calls return their Win32 error code directly.
 */
#include "platform/disk_queries.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>

#include "platform/detail/faults.h"
#include "platform/detail/posix.h"
#include "platform/process/procfs.h"
#include "platform/system/disk_queries.h"
#include "platform/unicode.h"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;
constexpr const char* kSysfs = "/sys";

bool is_listed_disk(const std::string& name) {
  return !(name.starts_with("loop") || name.starts_with("ram") || name.starts_with("zram"));
}

// Page 0x80: page code at byte 1, big-endian length at bytes 2-3, the serial from byte 4.
bool serial_from_vpd80(const std::string& page, std::string& serial) {
  if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80) return false;
  // The casts keep bytes of 0x80 and above from being sign-extended; bytes 00 05 give a length of
  // 5.
  const std::size_t length = static_cast<unsigned char>(page[2]) << 8 | static_cast<unsigned char>(page[3]);
  // Limited to the bytes present, so a page that claims more than it holds yields a shorter
  // serial.
  serial = page.substr(4, std::min(length, page.size() - 4));
  return true;
}

// A closing guard for a device descriptor.
struct device_fd {
  int fd = -1;
  // Closes on every return path. A copy would close the same descriptor twice, so the guard is
  // filled in place.
  ~device_fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool identify_by_hdio(int fd, BYTE* identify) { return ::ioctl(fd, HDIO_GET_IDENTITY, identify) == 0; }

bool identify_by_sg_io(int fd, BYTE command, BYTE* identify) {
  unsigned char cdb[16] = {0x85, 4 << 1, 0x0E};  // ATA PASS-THROUGH(16), PIO data-in, 1 block
  cdb[6] = 1;                                    // sector count
  cdb[14] = command;
  unsigned char sense[32] = {};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.cmdp = cdb;
  io.cmd_len = sizeof cdb;
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.dxferp = identify;
  // One sector: the caller's buffer must have room for 512 bytes.
  io.dxfer_len = 512;
  io.sbp = sense;
  io.mx_sb_len = sizeof sense;
  io.timeout = 5000;
  // The ioctl succeeds once the request has been carried out, even if the device or the adapter
  // reported an error, so the three status fields must be zero as well.
  return ::ioctl(fd, SG_IO, &io) == 0 && io.status == 0 && io.host_status == 0 && io.driver_status == 0;
}

// Only a count that orders no other data, hence the relaxed accesses.
std::atomic<std::uint64_t> g_listings{0};

// The disks as this process first listed them: every query of the process numbers them alike,
// and a hardware identifier, which asks for the system disk and then for two facts of it, lists
// them once. A listing that found none is not kept.
std::vector<std::string> process_disks() {
  static std::mutex lock;
  static auto* const disks = new std::vector<std::string>;  // never destroyed: exit handlers may ask
  // Held during the listing too, so threads that ask at the same time wait for one walk instead of
  // each making their own.
  std::lock_guard guard(lock);
  if (disks->empty()) *disks = detail::list_disks(kSysfs);
  return *disks;  // a copy: a listing that found none is replaced under the lock
}

}  // namespace

namespace detail {

std::uint64_t disk_listings() { return g_listings.load(std::memory_order_relaxed); }

std::vector<std::string> list_disks(const std::string& sysfs) {
  g_listings.fetch_add(1, std::memory_order_relaxed);
  std::vector<std::string> names;
  // A plain listing: a directory iterator's stream costs three more calls.
  DIR* folder = ::opendir((sysfs + "/block").c_str());
  if (folder == nullptr) return names;
  while (const dirent* entry = ::readdir(folder)) {
    // Copied because the next readdir may overwrite the entry.
    std::string name = entry->d_name;
    if (name != "." && name != ".." && is_listed_disk(name)) names.push_back(std::move(name));
  }
  ::closedir(folder);
  // readdir promises no order, and the position becomes the disk number. The order is by bytes, so
  // nvme0n1 comes before sda.
  std::sort(names.begin(), names.end());
  return names;
}

std::string whole_disk_of(const std::string& sysfs, unsigned major, unsigned minor) {
  std::error_code error;
  // The MAJ:MIN entry is a link; resolving it gives the device's real folder, whose last component
  // is its name. A number without an entry ends in an error and an empty result.
  const fs::path device =
      fs::canonical(fs::path(sysfs) / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor)), error);
  if (error) return {};
  // Only partitions have this file, and their folder lies inside that of the disk: for 8:2
  // resolving to .../sda/sda2 the parent gives sda.
  const bool partition = fs::exists(device / "partition", error);
  return (partition ? device.parent_path() : device).filename().string();
}

DWORD read_storage_serial(const std::string& sysfs, const std::string& disk, std::string& serial) {
  const fs::path base = fs::path(sysfs) / "block" / disk;
  std::error_code error;
  if (!fs::exists(base, error)) return ERROR_FILE_NOT_FOUND;
  // The first file with any content wins and is returned untrimmed; the unit serial page is the
  // last resort.
  for (const char* name : {"device/serial", "serial"}) {
    if (auto text = detail::read_whole_file((base / name).string()); text && !text->empty()) {
      serial = std::move(*text);
      return ERROR_SUCCESS;
    }
  }
  const auto page = detail::read_whole_file((base / "device" / "vpd_pg80").string());
  if (page && serial_from_vpd80(*page, serial) && !serial.empty()) return ERROR_SUCCESS;
  // A rejected page leaves the string as the caller passed it, so it is emptied to keep old text
  // from looking like a serial.
  serial.clear();
  return ERROR_NOT_FOUND;
}

}  // namespace detail

DWORD GetSystemDiskNumber(DWORD* number) {
  if (number == nullptr) return ERROR_INVALID_PARAMETER;
  struct stat root {};
  if (detail::retry_eintr([&] { return ::stat("/", &root); }) != 0) return detail::win32_error_from_errno(errno);
  const std::string disk = detail::whole_disk_of(kSysfs, major(root.st_dev), minor(root.st_dev));
  const std::vector<std::string> disks = process_disks();
  const auto found = std::find(disks.begin(), disks.end(), disk);
  // A root without a block device of its own, such as an overlay, gives an empty name; a root on
  // an unlisted device, such as a loop device, is not found either.
  if (disk.empty() || found == disks.end()) return ERROR_NOT_FOUND;
  *number = static_cast<DWORD>(found - disks.begin());
  return ERROR_SUCCESS;
}

DWORD QueryDiskPerformanceOfPath(LPCWSTR path, DISK_PERFORMANCE_TIMES* times) {
  if (path == nullptr || times == nullptr) return ERROR_INVALID_PARAMETER;
  struct stat file {};
  const std::string native = unicode::wide_to_path(path);
  // stat follows links, so the counters are those of the device that holds the target.
  if (detail::retry_eintr([&] { return ::stat(native.c_str(), &file); }) != 0)
    return detail::win32_error_from_errno(errno);
  std::ifstream stat_file(std::string(kSysfs) + "/dev/block/" + std::to_string(major(file.st_dev)) + ":" +
                          std::to_string(minor(file.st_dev)) + "/stat");
  // See the kernel's Documentation/block/stat: ticks are milliseconds.
  ULONGLONG fields[10] = {};
  for (ULONGLONG& field : fields)
    if (!(stat_file >> field)) return ERROR_NOT_FOUND;
  // The clock is read after the counters, so QueryTime is not earlier than the activity they
  // describe.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // In units of 100 ns: 2 s and 500 ns give 20,000,005. The tick fields below are scaled by
  // 10,000, so 250 ms become 2,500,000.
  times->QueryTime = static_cast<ULONGLONG>(now.tv_sec) * 10'000'000 + static_cast<ULONGLONG>(now.tv_nsec) / 100;
  times->ReadTime = fields[3] * 10'000;
  times->WriteTime = fields[7] * 10'000;
  const ULONGLONG busy = fields[9] * 10'000;
  // The values are unsigned, so a busy time above the clock must give 0 rather than wrap to a huge
  // idle time.
  times->IdleTime = times->QueryTime > busy ? times->QueryTime - busy : 0;
  return ERROR_SUCCESS;
}

DWORD GetStorageDeviceSerial(DWORD disk, char* buffer, DWORD size, DWORD* length) {
  if (length == nullptr || (buffer == nullptr && size != 0)) return ERROR_INVALID_PARAMETER;
  const std::vector<std::string> disks = process_disks();
  if (disk >= disks.size()) return ERROR_FILE_NOT_FOUND;
  std::string serial;
  if (const DWORD error = detail::read_storage_serial(kSysfs, disks[disk], serial)) return error;
  *length = static_cast<DWORD>(serial.size());
  // The length is already set, so a caller can pass a null buffer with size 0, learn the size and
  // call again. Nothing is copied here, and a successful copy adds no terminating null.
  if (serial.size() > size) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(buffer, serial.data(), serial.size());
  return ERROR_SUCCESS;
}

DWORD GetDiskIdentifyData(DWORD disk, BYTE command, BYTE* identify) {
  if (identify == nullptr || (command != 0xEC && command != 0xA1)) return ERROR_INVALID_PARAMETER;
  // Placed before the disk lookup, so an injected failure also shows on a machine without disks.
  if (auto error = detail::injected_failure("GetDiskIdentifyData")) return *error;
  const std::vector<std::string> disks = process_disks();
  if (disk >= disks.size()) return ERROR_FILE_NOT_FOUND;
  device_fd device;
  // O_NONBLOCK lets the open return without waiting for the device to become ready, which is
  // enough for the ioctls.
  device.fd =
      detail::retry_eintr([&] { return ::open(("/dev/" + disks[disk]).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
  if (device.fd < 0) return detail::win32_error_from_errno(errno);
  // From here on the caller's earlier content is gone, even when both methods fail.
  std::memset(identify, 0, 512);
  // The HDIO request carries no command of its own, so it serves only 0xEC; 0xA1 goes straight to
  // the pass-through, which is also the fallback.
  if (command == 0xEC && identify_by_hdio(device.fd, identify)) return ERROR_SUCCESS;
  if (identify_by_sg_io(device.fd, command, identify)) return ERROR_SUCCESS;
  return ERROR_NOT_SUPPORTED;
}

}  // namespace qel::platform
