// Calendar forms of time.
#pragma once

#include "platform/windef.h"

namespace qel::platform {

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

// The proleptic Gregorian date and time of a FILETIME (UTC, no time zone applied); values of
// 0x8000000000000000 and above are 87, as on Windows.
BOOL FileTimeToSystemTime(const FILETIME* file_time, SYSTEMTIME* system_time);

}  // namespace qel::platform
