// Private to the platform layer: the share modes of open files, kept across processes.
//
// Linux has no mandatory sharing, so every open of a regular file through CreateFileW marks
// what it holds and what it denies with shared open-file-description locks (fcntl F_OFD_SETLK)
// on six reserved bytes far beyond any file size: "has read, write, delete access" and "denies
// sharing read, write, delete". Another open (of this process or any other, of any account)
// finds a conflicting mark with F_OFD_GETLK, which reports the locks of every other open file
// and never its own. Opens of files by other programs carry no marks and meet no refusal.
#pragma once

#include "platform/windef.h"

namespace qel::platform::detail {

// The first reserved byte: byte-range locks of LockFileEx end below it.
inline constexpr long long kShareMarkBase = 0x7FFFFFFFFFFFFFF0LL;

// What one open takes and what it lets others take.
struct share_access {
  bool read = false;
  bool write = false;
  bool remove = false;  // DELETE access, or delete on close
  DWORD share = 0;      // FILE_SHARE_* bits
};

// The marks of one open: `fd` holds them (the open's own descriptor, a second read-only
// descriptor of the same file, `own` then true), or -1 when none could be taken.
struct share_marks {
  int fd = -1;
  bool own = false;
};

// Takes the marks of `wanted` on the open regular file `fd` (opened for reading when `readable`).
// ERROR_SUCCESS, or ERROR_SHARING_VIOLATION when another open holds what `wanted` denies or
// denies what it asks for; then no mark is left. A file whose locks cannot be taken (a file
// system without them, a file that cannot be opened for reading a second time) is opened without
// marks: its share modes are not kept.
DWORD take_share_marks(int fd, bool readable, const share_access& wanted, share_marks& marks);
// Drops the marks (also those a forked copy of the descriptor would keep alive) and closes a
// second descriptor.
void release_share_marks(const share_marks& marks);

// Whether an open other than the one of `fd` denies deleting (or renaming) the file of `fd`.
bool others_deny_delete(int fd);
// The same for the file `native` names; a link is not followed (deleting it touches no file),
// and a path that cannot be opened for reading is not denied.
bool others_deny_delete(const char* native);
// Whether an open other than the one of `fd` holds the file open for writing.
bool others_write(int fd);

}  // namespace qel::platform::detail
