// Points in time as RFC 3339 texts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qor {

// A point in time together with the zone offset it was written in, so that a time read from a
// service is written back in the same form. Whole seconds and their fraction are kept apart: a
// count of nanoseconds since 1970 would overflow outside the years 1678 to 2262, while RFC 3339
// writes every year from 0000 to 9999.
struct Timestamp {
  std::chrono::sys_seconds utc{};        // the whole second, in UTC; the epoch when never set
  std::chrono::nanoseconds fraction{0};  // within that second: 0 to 999,999,999 ns
  int offsetSeconds = 0;                 // east of UTC
  bool isZero = true;                    // never set: written as "0001-01-01T00:00:00Z"

  bool operator==(const Timestamp&) const = default;
};

// Parses "2026-03-08T02:00:00Z", "2026-03-08T02:00:00.5-03:00" and the like (a "T" or "t"
// between date and time, "Z"/"z" or ±hh:mm; digits of the fraction past the ninth are
// ignored). Every year from 0000 to 9999 is read, with any offset. Fails with a message naming
// the text.
[[nodiscard]] Result<Timestamp> parseRFC3339(std::string_view text);

// The RFC 3339 form: a four-digit year, fractional seconds only where they are not zero
// (without trailing zeros), then "Z" for offset 0, else ±hh:mm. Whatever parseRFC3339 read
// comes back as it was written, but for the letter case of "T" and "Z", trailing zeros of the
// fraction and "+00:00" (written "Z").
std::string formatRFC3339(const Timestamp& time);

// The current local time to the second with its offset ("2026-12-15T02:10:49-03:00", or "Z").
std::string localTimestampNow();

// The machine's local offset from UTC, in seconds east, at the point `utc`.
int localOffsetAt(std::chrono::sys_seconds utc);

// The calendar day and month of `utc` shifted by `offsetSeconds`, as "dd/mm".
std::string dayMonth(std::chrono::sys_seconds utc, int offsetSeconds);

}  // namespace qor
