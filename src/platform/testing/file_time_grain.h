// Test-only control of the file times the layer reports: rounded to a coarse grain, as on a
// kernel that stamps files from its tick clock, on FAT or exFAT or on a network share, so that
// two saves within one grain carry the same last-write time.
#pragma once

#include "platform/windef.h"

namespace qel::platform::testing {

// From now on, for the whole process (a child process sets it for itself); 0 restores the file
// system's own times.
void set_file_time_grain(DWORD milliseconds);

// Rounds the times while it lives, then restores the file system's own.
class file_time_grain_scope {
 public:
  explicit file_time_grain_scope(DWORD milliseconds) { set_file_time_grain(milliseconds); }
  file_time_grain_scope(const file_time_grain_scope&) = delete;
  file_time_grain_scope& operator=(const file_time_grain_scope&) = delete;
  ~file_time_grain_scope() { set_file_time_grain(0); }
};

}  // namespace qel::platform::testing
