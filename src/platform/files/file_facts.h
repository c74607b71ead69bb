// Private to the platform layer: what Windows reports about a file, from statx(2).
#pragma once

#include <string>

#include "platform/windef.h"

namespace qel::platform::detail {

inline constexpr DWORD IO_REPARSE_TAG_SYMLINK_VALUE = 0xA000000C;

struct file_facts {
  DWORD attributes = 0;
  FILETIME creation{};
  FILETIME last_access{};
  FILETIME last_write{};
  ULONGLONG size = 0;
  DWORD reparse_tag = 0;  // IO_REPARSE_TAG_SYMLINK for a link
  ULONGLONG volume = 0;
  ULONGLONG index = 0;
  DWORD links = 0;
};

// The attribute bits a file can be given (CreateFileW, SetFileAttributesW); on Linux only
// READONLY has an effect (the write bits of the mode).
bool is_file_attribute(DWORD bit);

// Facts of `path` relative to `dir_fd` (AT_FDCWD for a plain path) without following a final
// link; `empty_path` reads the descriptor itself. False with errno set.
bool facts_at(int dir_fd, const char* path, file_facts& facts, bool empty_path = false);

// From now on every file time the layer reports is rounded down to a multiple of `milliseconds`
// (0: the file system's own times), as a file system with a coarse time grain stamps them.
// For the tests' coarse grains (testing/file_time_grain.h).
void set_file_time_grain(DWORD milliseconds);

}  // namespace qel::platform::detail
