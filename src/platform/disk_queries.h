// Disk identity queries for the machine's hardware identifier: the storage, SMART and SCSI
// miniport device controls of Windows reduced to the three answers the identifier needs.
// Disks are numbered as the layer lists whole block devices: the names under /sys/block in
// ascending order, loop, ram and zram devices left out, listed once per process (the first
// listing that finds any), so that the numbers of one process's queries name the same disks.
#pragma once

#include "platform/windef.h"

namespace qel::platform {

// The number of the disk holding "/": its device (stat) through /sys/dev/block/MAJ:MIN to the
// whole disk (the parent of a partition). 1168 when "/" lies on no listed disk (overlay,
// tmpfs); no volume or mount-point names are involved.
DWORD GetSystemDiskNumber(DWORD* number);

// The serial number of the storage device descriptor, raw (not trimmed): sysfs
// device/serial, else serial, else the unit serial number page 0x80 (device/vpd_pg80). 1168
// when no source has one, 2 for an unknown disk, 122 when `size` is too small (*length = need).
DWORD GetStorageDeviceSerial(DWORD disk, char* buffer, DWORD size, DWORD* length);

// The 512 bytes of ATA IDENTIFY DEVICE (0xEC) or IDENTIFY PACKET DEVICE (0xA1) of a disk:
// HDIO_GET_IDENTITY, else SG_IO with an ATA PASS-THROUGH(16) command. Needs root (5 without
// the rights to open the device); 50 when the device answers neither; 87 for other commands.
// Fault injection: "GetDiskIdentifyData".
DWORD GetDiskIdentifyData(DWORD disk, BYTE command, BYTE* identify);

// The times of a disk's performance counters, in 100-ns units.
struct DISK_PERFORMANCE_TIMES {
  ULONGLONG ReadTime;
  ULONGLONG WriteTime;
  ULONGLONG IdleTime;
  ULONGLONG QueryTime;
};

// The counters of the block device that holds the file system of `path` (its device number
// through /sys/dev/block/MAJ:MIN/stat, a partition's own counters for a partition): read and
// write time from the read and write ticks, QueryTime the layer's tick clock (CLOCK_MONOTONIC)
// and IdleTime the query time less the device's busy time (io_ticks), so that the busy share
// of an interval is its busy-time difference over its query-time difference. 1168 when the
// file system lies on no block device with counters (tmpfs, overlay, a network file system);
// the errors of stat for the path.
DWORD QueryDiskPerformanceOfPath(LPCWSTR path, DISK_PERFORMANCE_TIMES* times);

}  // namespace qel::platform
