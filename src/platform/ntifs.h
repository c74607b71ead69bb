// The native file-information calls of ntdll that our code looks up by name (the layer's
// "ntdll" pseudo module exports them), and the status translation that goes with them.
#pragma once

#include "platform/windef.h"

namespace qel::platform {

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};

// Every int is a value of this type (a fixed underlying type), so an unknown one reaches the
// function's check instead of being undefined.
enum FILE_INFORMATION_CLASS : int {
  FileNameInformation = 9,
  FileRenameInformation = 10,
  FileDispositionInformation = 13,
};

// FileNameLength counts bytes of the layer's 4-byte WCHARs; the name is not terminated.
struct FILE_NAME_INFORMATION {
  ULONG FileNameLength;
  WCHAR FileName[1];
};

struct FILE_RENAME_INFORMATION {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;
  WCHAR FileName[1];
};

struct FILE_DISPOSITION_INFORMATION {
  BOOLEAN DeleteFile;
};

// FileNameInformation only (other classes STATUS_INVALID_INFO_CLASS): the file's current full
// native path as Linux names the descriptor (/proc/self/fd), so renames by anyone are seen; a
// name that does not fit is cut with STATUS_BUFFER_OVERFLOW and the full length in bytes.
NTSTATUS NtQueryInformationFile(HANDLE file, IO_STATUS_BLOCK* io_status, PVOID information, ULONG length,
                                FILE_INFORMATION_CLASS information_class);
// FileRenameInformation: renameat2 from the descriptor's current name, with or without
// replacing (an existing target is STATUS_OBJECT_NAME_COLLISION); a name without '/' or '\'
// stays in the file's folder; RootDirectory is not supported. FileDispositionInformation: the
// file's name is removed when the handle's last reference closes (not at once, unlike a
// POSIX unlink). Both need DELETE access (else STATUS_ACCESS_DENIED). A rename that another
// open of the file, or of a replaced target, does not share for deleting is
// STATUS_SHARING_VIOLATION.
NTSTATUS NtSetInformationFile(HANDLE file, IO_STATUS_BLOCK* io_status, PVOID information, ULONG length,
                              FILE_INFORMATION_CLASS information_class);
// The Windows error of the statuses the layer produces; others are 317, as on Windows.
ULONG RtlNtStatusToDosError(NTSTATUS status);

}  // namespace qel::platform
