// Device controls on file handles.
#pragma once

#include "platform/windef.h"

namespace qel::platform {

struct OVERLAPPED;

inline constexpr DWORD FSCTL_GET_REPARSE_POINT = 0x900A8;
inline constexpr DWORD IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;
inline constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000C;
inline constexpr DWORD SYMLINK_FLAG_RELATIVE = 0x1;
inline constexpr DWORD MAXIMUM_REPARSE_DATA_BUFFER_SIZE = 16 * 1024;

// Only FSCTL_GET_REPARSE_POINT (others 50), on a handle opened with
// FILE_FLAG_OPEN_REPARSE_POINT: a symbolic link gives an IO_REPARSE_TAG_SYMLINK record (the
// layer's WCHAR is 4 bytes, so name offsets and lengths count 4 bytes per character); an
// absolute target's substitute name is "\??\" followed by the target, a relative one is the
// target with SYMLINK_FLAG_RELATIVE. Anything that is not a link is 4390. Linux has no mount
// point records. A buffer too small for the header is 122, for the names 234.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                     LPDWORD returned, OVERLAPPED* overlapped);

// Overlapped reads exist only for folder change notifications (ReadDirectoryChangesW). The
// result of the read: FALSE with 996 while it is pending and `wait` is FALSE (with `wait` the
// call waits for the record's event); 995 for a cancelled read, 5 when the folder went away.
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, LPDWORD transferred, BOOL wait);
// Ends the handle's pending read (`overlapped` null: any) with 995 and sets its event; after it
// returns nothing writes the read's buffer. 1168 when no read of the handle is pending.
BOOL CancelIoEx(HANDLE file, OVERLAPPED* overlapped);

}  // namespace qel::platform
