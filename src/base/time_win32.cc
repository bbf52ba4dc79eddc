#include <ctime>

#include "base/time.h"

namespace qor {

int localOffsetAt(std::chrono::sys_seconds utc) {
  using namespace std::chrono;
  const auto when = static_cast<std::time_t>(utc.time_since_epoch().count());
  std::tm local{};
  // A time the runtime cannot convert (before 1970, or past the year 3000) counts as UTC.
  if (::localtime_s(&local, &when) != 0) return 0;
  // The local clock's fields read as if they were UTC, less the real instant: the offset.
  const year_month_day date{year(local.tm_year + 1900),
                            month(static_cast<unsigned>(local.tm_mon + 1)),
                            day(static_cast<unsigned>(local.tm_mday))};
  const sys_seconds asIfUtc =
      sys_days(date) + hours(local.tm_hour) + minutes(local.tm_min) + seconds(local.tm_sec);
  return static_cast<int>((asIfUtc - utc).count());
}

}  // namespace qor
