#include <ctime>

#include "base/time.h"

namespace qor {

int localOffsetAt(std::chrono::sys_seconds utc) {
  // Straight from the seconds: system_clock counts nanoseconds, which would overflow for the far
  // dates a service may send.
  const std::time_t when = static_cast<std::time_t>(utc.time_since_epoch().count());
  std::tm local{};
  // A time the system cannot convert (its year does not fit an int) counts as UTC.
  if (::localtime_r(&when, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace qor
