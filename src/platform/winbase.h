// Moving, copying and renaming files; delayed operations. Account and privilege-name look-ups
// of the security functions (see securitybaseapi.h).
#pragma once

#include <cstddef>

#include "platform/windef.h"
#include "platform/winnt.h"

namespace qel::platform {

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

// rename(2), or renameat2(RENAME_NOREPLACE) without MOVEFILE_REPLACE_EXISTING (an existing
// target is 183); across file systems only with MOVEFILE_COPY_ALLOWED (copy, then delete),
// else 17. MOVEFILE_DELAY_UNTIL_REBOOT records the move (or, with a null new name, the
// deletion) in the pending list under QEL_ROOT/var/lib/qel, carried out by
// RunPendingFileOperations after the machine restarted. Other flags are 87. A file, or a
// replaced target, that an open (CreateFileW) holds without FILE_SHARE_DELETE is 32.
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR new_name, DWORD flags);
// Layer-only: the whole content of a file replaced atomically: a new file beside it, unnamed
// (O_TMPFILE) where the file system allows, else ".<name>.<16 hex digits>.tmp" created
// exclusively (never through a link), given the replaced file's permission bits (as root also
// its owner and group), written, flushed, linked as ".<name>.<16 hex digits>.tmp" when unnamed,
// then renamed over the target. It holds an exclusive flock on the new file throughout, and
// first removes the temporaries of the same target that nobody holds (left by a replacement
// that was killed). FALSE with the last error of the failing step, named in `*failed_step` when
// given; the new file is removed then. A write that reports fewer bytes than asked fails with 29
// (ERROR_WRITE_FAULT). The one owner of this primitive: the root's replace_file_content builds on it.
enum class replace_step { none, create, write, flush, close, rename };
BOOL replace_file_atomically(LPCWSTR path, const void* data, std::size_t size, replace_step* failed_step = nullptr);

// Copies the bytes, the permission bits and the last-write time of a regular file. The target
// is opened without following a link (O_NOFOLLOW); with fail_if_exists it is created
// exclusively (O_EXCL, an existing name is 80). Folders are 5.
BOOL CopyFileW(LPCWSTR existing, LPCWSTR new_name, BOOL fail_if_exists);

// The layer's counterpart of the boot-time step: carries out the moves and deletions recorded
// by MoveFileExW(MOVEFILE_DELAY_UNTIL_REBOOT) under an earlier boot (the boot id of
// /proc/sys/kernel/random/boot_id, or QEL_BOOT_ID), in the order recorded, and keeps those of
// the current boot. The program calls it once when it starts. Returns the number carried out.
DWORD RunPendingFileOperations();

// Every int is a value of this type (a fixed underlying type), so an unknown one reaches the
// function's check instead of being undefined.
enum FILE_INFO_BY_HANDLE_CLASS : int { FileBasicInfo = 0, FileStandardInfo = 1, FileNameInfo = 2, FileRenameInfo = 3 };

// Windows' layout with the layer's 4-byte WCHAR: FileNameLength counts bytes of WCHARs.
struct FILE_RENAME_INFO {
  union {
    BOOLEAN ReplaceIfExists;
    DWORD Flags;
  };
  HANDLE RootDirectory;
  DWORD FileNameLength;
  WCHAR FileName[1];
};

// FileRenameInfo only (other classes 87): renames the handle's file. A name without a
// separator stays in the file's folder; RootDirectory is not supported (87). Without
// ReplaceIfExists an existing target is 183 and is left alone. Another open of the file, or of
// a replaced target, without FILE_SHARE_DELETE refuses the rename (32).
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, LPVOID info, DWORD size);

// Local look-ups only (a system name gives 50). A user SID maps to its uid: the name from the
// user database (getpwuid_r), the domain is the host name. Other SIDs, and uids without an
// account, are 1332. Lengths in characters: on 122 they hold the sizes needed with terminator,
// on success the lengths copied without it.
BOOL LookupAccountSidW(LPCWSTR system_name, PSID sid, LPWSTR name, DWORD* name_length, LPWSTR domain,
                       DWORD* domain_length, SID_NAME_USE* use);
// The LUID of a privilege name (case-insensitive); 1313 for a name the layer does not know.
BOOL LookupPrivilegeValueW(LPCWSTR system_name, LPCWSTR name, LUID* luid);

}  // namespace qel::platform

namespace qel::platform {

// The calling process only (the pseudo handle GetCurrentProcess(); other handles 6): its
// sched_getaffinity set and the online processors, both limited to the first 64.
BOOL GetProcessAffinityMask(HANDLE process, DWORD_PTR* process_mask, DWORD_PTR* system_mask);

}  // namespace qel::platform

// ---- Message texts ----
namespace qel::platform {

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;

// Message tables: the system's (a table of the common Windows error texts) and the "winhttp"
// module's (GetModuleHandleW(L"winhttp"), the 12xxx texts); texts end in CR LF as on Windows.
// Inserts are not expanded (IGNORE_INSERTS implied), the language is ignored. With
// ALLOCATE_BUFFER, `buffer` receives memory to release with LocalFree. 317 for a code without a
// text, 87 for FROM_STRING or other unsupported flags, 122 for a buffer that is too small.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPWSTR buffer, DWORD size,
                     void* arguments);

}  // namespace qel::platform

// ---- Registered waits (the layer's waiter, sync/waiter.h) ----
namespace qel::platform {

// Callback of a registered wait: the context, and TRUE when the time-out passed (FALSE: signalled).
using WAITORTIMERCALLBACK = void (*)(PVOID context, BOOLEAN timer_or_wait_fired);

inline constexpr ULONG WT_EXECUTEDEFAULT = 0x0;
inline constexpr ULONG WT_EXECUTEONLYONCE = 0x8;

// The layer's one waiter thread waits for the object (event, thread or process handle) as
// WaitForSingleObject does, acquiring it when signalled (an auto-reset event is reset), or
// until `milliseconds` pass (INFINITE: never); the callback then runs on one of the layer's
// callback threads, a new one whenever all are busy, so a blocking callback delays no other
// wait. With WT_EXECUTEONLYONCE it runs at most once; without, the wait stays registered: its
// time-out starts again each time it fires, and it fires again once its callback has returned.
// `*new_wait` receives a handle for UnregisterWaitEx. Other flags are 87; a handle that is not
// waitable is 6; a named mutex (held through its lock file, which the waiter cannot watch) is 50.
BOOL RegisterWaitForSingleObject(PHANDLE new_wait, HANDLE object, WAITORTIMERCALLBACK callback, PVOID context,
                                 ULONG milliseconds, ULONG flags);

// Ends the registration: no callback starts afterwards (one that is due but not started is
// dropped). `completion_event` INVALID_HANDLE_VALUE waits for a running callback to return,
// except on that callback's own thread, which would wait for itself; null does not wait and
// answers FALSE with 997 (ERROR_IO_PENDING) while a callback runs; an event is set once the
// running callbacks have returned. A handle that is not a registered wait is 6.
BOOL UnregisterWaitEx(HANDLE wait_handle, HANDLE completion_event);

}  // namespace qel::platform

// ---- Folder change notifications (files/directory_changes.cc) ----
namespace qel::platform {

struct OVERLAPPED;
using LPOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD error, DWORD transferred, OVERLAPPED* overlapped);

// inotify on a folder opened with FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED (else 50);
// the folder's own entries only (`watch_subtree` is 87), a completion routine is 50, and an
// OVERLAPPED record with its event is required (87). Changes are kept from the first call on.
// The call returns with the read pending (Internal STATUS_PENDING); a layer thread then fills the
// buffer with DWORD-aligned FILE_NOTIFY_INFORMATION records (winnt.h) for the changes the filter
// asks for, sets the count and the event. FILE_NAME: a file created (1), deleted (2), renamed
// away (4) or onto a name (5); LAST_WRITE: a file written or its times or mode changed (3);
// DIR_NAME: the same four for sub-folders. An inotify overflow or records that do not fit give
// 0 bytes; the folder itself deleted or moved fails the read with 5. A second read while one is
// pending is 87.
BOOL ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD buffer_length, BOOL watch_subtree,
                           DWORD notify_filter, LPDWORD bytes_returned, OVERLAPPED* overlapped,
                           LPOVERLAPPED_COMPLETION_ROUTINE completion_routine);

}  // namespace qel::platform
