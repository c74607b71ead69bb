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
// RunPendingFileOperations after the machine restarted. Other flags are 87.
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR new_name, DWORD flags);
// Layer-only: the whole content of a file replaced atomically: a new file created exclusively
// beside it (never through a link), written, flushed, then renamed over the target. FALSE with
// the last error of the failing step; the new file is removed then. The one owner of this
// primitive: the root's replace_file_content builds on it.
BOOL replace_file_atomically(LPCWSTR path, const void* data, std::size_t size);

// Copies the bytes, the permission bits and the last-write time of a regular file. The target
// is opened without following a link (O_NOFOLLOW); with fail_if_exists it is created
// exclusively (O_EXCL, an existing name is 80). Folders are 5.
BOOL CopyFileW(LPCWSTR existing, LPCWSTR new_name, BOOL fail_if_exists);

// The layer's counterpart of the boot-time step: carries out the moves and deletions recorded
// by MoveFileExW(MOVEFILE_DELAY_UNTIL_REBOOT) under an earlier boot (the boot id of
// /proc/sys/kernel/random/boot_id, or QEL_BOOT_ID), in the order recorded, and keeps those of
// the current boot. The program calls it once when it starts. Returns the number carried out.
DWORD RunPendingFileOperations();

enum FILE_INFO_BY_HANDLE_CLASS { FileBasicInfo = 0, FileStandardInfo = 1, FileNameInfo = 2, FileRenameInfo = 3 };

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
// ReplaceIfExists an existing target is 183 and is left alone.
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
