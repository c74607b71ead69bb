/*
 * Splits a FILETIME, 100-ns ticks since 1601-01-01, into date, weekday and time of day, with no
 * time zone applied. FileTimeToSystemTime separates whole days from the milliseconds of the day;
 * civil_from_days turns the days, shifted to count from 0000-03-01, into a date.
 */
#include "platform/timezoneapi.h"

#include <cstdint>

#include "platform/detail/posix.h"

namespace qel::platform {
namespace {

constexpr std::uint64_t kTicksPerMillisecond = 10'000;
constexpr std::uint64_t kMillisecondsPerDay = 86'400'000;
// Days from 0000-03-01 to 1601-01-01 in the proleptic Gregorian calendar.
constexpr std::int64_t kDaysToEpoch1601 = 584'694;

struct civil_date {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Howard Hinnant's days-to-civil over eras of 400 years, counting from 0000-03-01.
civil_date civil_from_days(std::int64_t days_since_0000_03_01) {
  // Needs a non-negative count, since division truncates toward zero; the caller passes at least
  // 584,694. That value gives era 4, day_of_era 306 and shifted month 10, hence 1601-01-01.
  const std::int64_t era = days_since_0000_03_01 / 146'097;
  const auto day_of_era = static_cast<unsigned>(days_since_0000_03_01 - era * 146'097);
  // Takes the leap days out so that dividing by 365 gives whole years.
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;  // 0 = March
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  // January and February close a year counted from March, so their calendar year is one higher.
  return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

BOOL FileTimeToSystemTime(const FILETIME* file_time, SYSTEMTIME* system_time) {
  if (file_time == nullptr || system_time == nullptr) return detail::fail_with(ERROR_INVALID_PARAMETER);
  const std::uint64_t ticks = filetime_to_u64(*file_time);
  // As a signed number such a value is negative. The limit also keeps the year, at most 30828,
  // within a WORD.
  if (ticks >= 0x8000000000000000ULL) return detail::fail_with(ERROR_INVALID_PARAMETER);
  const std::uint64_t milliseconds = ticks / kTicksPerMillisecond;
  const auto days = static_cast<std::int64_t>(milliseconds / kMillisecondsPerDay);
  std::uint64_t of_day = milliseconds % kMillisecondsPerDay;
  const civil_date date = civil_from_days(days + kDaysToEpoch1601);
  system_time->wYear = static_cast<WORD>(date.year);
  system_time->wMonth = static_cast<WORD>(date.month);
  system_time->wDay = static_cast<WORD>(date.day);
  system_time->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  // Each division peels off one unit: 3,723,004 ms gives 4 ms, then 3 s, 2 min and 1 h.
  system_time->wMilliseconds = static_cast<WORD>(of_day % 1000);
  of_day /= 1000;
  system_time->wSecond = static_cast<WORD>(of_day % 60);
  of_day /= 60;
  system_time->wMinute = static_cast<WORD>(of_day % 60);
  system_time->wHour = static_cast<WORD>(of_day / 60);
  return TRUE;
}

}  // namespace qel::platform
