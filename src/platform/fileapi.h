// Files, folders and volumes. Paths accept '\' and drive prefixes (see README.md); wide text
// becomes UTF-8 at this edge. The share modes of regular files are kept among every open made
// through the layer, in this process and in any other, as on Windows (see CreateFileW); opens
// by programs that do not use the layer are not refused (Linux has no mandatory sharing).
#pragma once

#include "platform/windef.h"

namespace qel::platform {

// Access rights: generic, file-specific (FILE_ADD_FILE and FILE_ADD_SUBDIRECTORY are the
// folder names of the write and append bits) and standard.
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD FILE_READ_DATA = 0x1;
inline constexpr DWORD FILE_LIST_DIRECTORY = 0x1;
inline constexpr DWORD FILE_WRITE_DATA = 0x2;
inline constexpr DWORD FILE_ADD_FILE = 0x2;
inline constexpr DWORD FILE_APPEND_DATA = 0x4;
inline constexpr DWORD FILE_ADD_SUBDIRECTORY = 0x4;
inline constexpr DWORD FILE_READ_EA = 0x8;
inline constexpr DWORD FILE_WRITE_EA = 0x10;
inline constexpr DWORD FILE_EXECUTE = 0x20;
inline constexpr DWORD FILE_TRAVERSE = 0x20;
inline constexpr DWORD FILE_DELETE_CHILD = 0x40;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x80;
inline constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x100;

inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x40;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr DWORD FILE_ATTRIBUTE_OFFLINE = 0x1000;
inline constexpr DWORD FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x2000;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

struct SECURITY_ATTRIBUTES;

// The offset part of Windows' OVERLAPPED record; the layer's I/O is always synchronous.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

// open(2). Every access, share, disposition, attribute and flag bit is checked (unknown: 87).
// One open of the path decides, never a check before it: it never blocks (O_NONBLOCK, kept
// only for a FIFO or socket, whose reads then never wait either) and what it opened is read
// from the descriptor. Folders need FILE_FLAG_BACKUP_SEMANTICS (else 5) and open read-only,
// their write rights checked with access(2); FILE_FLAG_OPEN_REPARSE_POINT does not follow a
// final link (O_NOFOLLOW) and opens a symbolic link itself (O_PATH, good for queries only);
// DELETE_ON_CLOSE unlinks at the last close; FILE_ATTRIBUTE_READONLY on creation gives mode
// 0444. FILE_FLAG_OVERLAPPED only opens an existing folder with backup semantics, for its
// change notifications (ReadDirectoryChangesW); anything else with it is 87.
// CREATE_ALWAYS/OPEN_ALWAYS on an existing file leave 183; CREATE_NEW on one fails with 80.
// Share modes of a regular file: an open whose data rights (read or execute, write or append,
// DELETE or delete on close) another open of the file does not share, or that denies a right
// another open holds, fails with 32 (ERROR_SHARING_VIOLATION) before the file is truncated;
// opens of any account and process take part, two handles of one process too, and an open
// without data rights (attributes only) never does. Folders, links opened themselves, FIFOs and
// devices carry no share modes; nor does a file on a file system without byte-range locks, or
// a write-only open of a file the caller may not read.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security, DWORD disposition,
                   DWORD flags_and_attributes, HANDLE template_file);
// Loops until `size` bytes are read or the end of the file. With an OVERLAPPED record the read
// starts at its offset (pread) and the file pointer stays; no asynchronous completion.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, OVERLAPPED* overlapped);
// Loops until every byte is written; a failure leaves the count written and the error (112 for
// a full disk). An OVERLAPPED record gives the offset (pwrite).
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, OVERLAPPED* overlapped);
// lseek(2); a position before the start is 131.
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method);
// ftruncate(2) at the current position.
BOOL SetEndOfFile(HANDLE file);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);

// statvfs of the path (nullptr: the current directory). total_free counts blocks free to root.
BOOL GetDiskFreeSpaceExW(LPCWSTR path, ULARGE_INTEGER* free_to_caller, ULARGE_INTEGER* total,
                         ULARGE_INTEGER* total_free);

// File facts from lstat(2)/statx(2): a symbolic link is reported itself (REPARSE_POINT, plus
// DIRECTORY when it points at a folder, size 0), as Windows reports links. READONLY is a mode
// without any write bit, HIDDEN a name starting with '.', DEVICE anything that is neither a
// regular file, a folder nor a link; a plain file is NORMAL. The creation time is the birth
// time where the file system records it, else the change time; never 0.
struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};
// Every int is a value of this type (a fixed underlying type), so an unknown one reaches the
// function's check instead of being undefined.
enum GET_FILEEX_INFO_LEVELS : int { GetFileExInfoStandard = 0 };

DWORD GetFileAttributesW(LPCWSTR path);
// Only GetFileExInfoStandard (else 87).
BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID information);
// READONLY clears every write bit, its absence (NORMAL, 0, anything else) gives the owner's
// write bit back; HIDDEN, SYSTEM, ARCHIVE, TEMPORARY, OFFLINE and NOT_CONTENT_INDEXED are
// accepted without effect; other bits are 87.
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};
// fstat of the handle: the volume serial is st_dev, the file index st_ino.
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information);
// futimens(2): the last access and last write times given (a null time is left as it is). The
// handle needs FILE_WRITE_ATTRIBUTES or write access (5), and the caller must own the file or be
// root. Not supported: a creation time (50), which Linux does not let anyone set.
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* last_access, const FILETIME* last_write);

// unlink(2). A folder is 5, and so is a read-only file, as on Windows; a file that an open
// (CreateFileW) holds without FILE_SHARE_DELETE is 32.
BOOL DeleteFileW(LPCWSTR path);
// mkdir(2) with mode 0777 less the umask; an existing name is 183, a missing parent 3.
BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES* security);
// The native absolute form: relative paths are taken from the current directory, "." and ".."
// resolved lexically (links are not followed). `file_part` points at the last name.
DWORD GetFullPathNameW(LPCWSTR path, DWORD size, LPWSTR buffer, LPWSTR* file_part);
// $TMPDIR, else /tmp, with a trailing '/'.
DWORD GetTempPathW(DWORD size, LPWSTR buffer);

// Directory searches. The pattern's last name may hold '*' and '?', matched case-insensitively
// against the whole name ("*.*" also matches names without a dot); ';' is an ordinary
// character. "." and ".." are listed like on Windows. A missing folder is 3, no match 2.
// Entries are read at FindFirstFileExW (a snapshot); links are reported themselves as in
// GetFileAttributesExW, with the reparse tag in dwReserved0. No short names.
struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
// Every int is a value of this type (a fixed underlying type), so an unknown one reaches the
// function's check instead of being undefined.
enum FINDEX_INFO_LEVELS : int { FindExInfoStandard = 0, FindExInfoBasic = 1 };
enum FINDEX_SEARCH_OPS : int { FindExSearchNameMatch = 0, FindExSearchLimitToDirectories = 1 };
inline constexpr DWORD FIND_FIRST_EX_CASE_SENSITIVE = 0x1;
inline constexpr DWORD FIND_FIRST_EX_LARGE_FETCH = 0x2;

// Both information levels give the same record. LimitToDirectories is advisory, as on Windows;
// FIND_FIRST_EX_CASE_SENSITIVE makes the match exact. A search filter is not supported (87).
HANDLE FindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID find_data,
                        FINDEX_SEARCH_OPS search, LPVOID search_filter, DWORD flags);
// 18 after the last entry.
BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* find_data);
BOOL FindClose(HANDLE search);

}  // namespace qel::platform

namespace qel::platform {

// Volumes are the mounts of /proc/self/mountinfo: each has the volume name
// "\\?\Volume{...}\" (made from its mount id and device numbers), the device name
// "\Device\QelVolume<mount id>" and one mount path, its mount point with a trailing '/'.
// The list is read at FindFirstVolumeW. Buffers too small are 234 (FindNextVolumeW: 234 too).
HANDLE FindFirstVolumeW(LPWSTR volume_name, DWORD size);
// 18 after the last volume.
BOOL FindNextVolumeW(HANDLE search, LPWSTR volume_name, DWORD size);
BOOL FindVolumeClose(HANDLE search);
// "Volume{...}" (without "\\?\" and the trailing '\') gives its device name as a list ended by
// two NULs; the count stored includes both. Other names are 2; nullptr (all names) is 87.
DWORD QueryDosDeviceW(LPCWSTR device_name, LPWSTR target_path, DWORD max);
// The mount path of a volume name as a list ended by two NULs; `return_length` is the
// characters needed. A buffer too small is 234; an unknown volume 2.
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volume_name, LPWSTR names, DWORD length, LPDWORD return_length);

}  // namespace qel::platform

namespace qel::platform {

// Byte-range locks.
inline constexpr DWORD LOCKFILE_FAIL_IMMEDIATELY = 0x1;
inline constexpr DWORD LOCKFILE_EXCLUSIVE_LOCK = 0x2;

// fcntl(2) open-file-description locks, so two handles of one process exclude each other as on
// Windows. The OVERLAPPED record gives the offset; without FAIL_IMMEDIATELY the call waits,
// with it a conflict is 33. A range reaching beyond 2^63 - 16 ends there: the bytes above carry
// the share modes of open files (a range starting there is 87).
// Not supported: zero lengths (87; fcntl reads 0 as "to the end"); a shared lock needs read
// access and an exclusive one write access (5), where Windows accepts either.
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD length_low, DWORD length_high,
                OVERLAPPED* overlapped);
// Releases the range. Unlike Windows, a range that is not locked is released without 158 and
// one unlock also releases every lock overlapping the range.
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD length_low, DWORD length_high, OVERLAPPED* overlapped);

// fsync(2) of the handle's file.
BOOL FlushFileBuffers(HANDLE file);

}  // namespace qel::platform
