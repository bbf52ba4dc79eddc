#include <windows.h>

#include <chrono>

#include "base/time.h"

namespace qor {

int localOffsetAt(std::chrono::sys_seconds utc) {
  using namespace std::chrono;
  // The system converts only what a FILETIME holds (from 1601 on, the local time included).
  // Earlier instants are moved by whole 400-year cycles, which repeat the calendar exactly
  // (weekdays, leap days), so that the zone's rules ("the last Sunday of October") fall as they
  // would have; the first year is left out, whose start would be local time before 1601 east of
  // UTC.
  constexpr days kCycle{146097};
  const sys_seconds first = sys_days(year(1602) / January / 1);
  sys_seconds when = utc;
  while (when < first) when += kCycle;

  const sys_days day = floor<days>(when);
  const year_month_day date(day);
  const hh_mm_ss<seconds> time(when - day);
  SYSTEMTIME universal{};
  universal.wYear = static_cast<WORD>(static_cast<int>(date.year()));
  universal.wMonth = static_cast<WORD>(static_cast<unsigned>(date.month()));
  universal.wDay = static_cast<WORD>(static_cast<unsigned>(date.day()));
  universal.wDayOfWeek = static_cast<WORD>(weekday(day).c_encoding());
  universal.wHour = static_cast<WORD>(time.hours().count());
  universal.wMinute = static_cast<WORD>(time.minutes().count());
  universal.wSecond = static_cast<WORD>(time.seconds().count());

  // The zone with its rules for that year, where the system keeps rules by year; else its
  // current rules.
  SYSTEMTIME local{};
  TIME_ZONE_INFORMATION zone{};
  bool converted = ::GetTimeZoneInformationForYear(universal.wYear, nullptr, &zone) &&
                   ::SystemTimeToTzSpecificLocalTime(&zone, &universal, &local);
  if (!converted) converted = ::SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local);
  if (!converted) return 0;  // no zone the system can tell: UTC
  // The local clock's fields read as if they were UTC, less the real instant: the offset.
  const sys_seconds asIfUtc = sys_days(year(local.wYear) / month(local.wMonth) / local.wDay) +
                              hours(local.wHour) + minutes(local.wMinute) + seconds(local.wSecond);
  return static_cast<int>((asIfUtc - when).count());
}

}  // namespace qor
