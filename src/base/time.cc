/*
 * Converts between RFC 3339 texts and Timestamp: parsing reads fixed columns up to the seconds,
 * then a variable fraction and zone, and formatting goes the other way through calendar
 * arithmetic. Parsing subtracts the zone offset to get UTC and keeps the offset beside it;
 * formatting adds it back, so the local clock that was read is the one written. The text for the
 * current time takes the same formatting path, with its offset from localOffsetAt. The functions
 * share no state.
 */
#include "base/time.h"

#include <cctype>
#include <cstdio>

#include "base/format.h"

namespace qor {
namespace {

using namespace std::chrono;

// Takes exactly `count` digits, with no sign or space. The bounds test comes first, so a caller
// may name a column past the end. On failure `value` may hold a partial number.
bool readDigits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

Error badTime(std::string_view text) {
  return errorf("parsing time %q as RFC 3339: invalid date-time", text);
}

std::string twoDigits(int value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02d", value);
  return buffer;
}

}  // namespace

Result<Timestamp> parseRFC3339(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The text needs 19 characters through the seconds and at least one for the zone. The size test
  // comes before the first direct index, so text[4] to text[16] are in range.
  if (!readDigits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !readDigits(text, 5, 2, month) || text[7] != '-' || !readDigits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
      !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
    return fail(badTime(text));
  }
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows month lengths and leap years: 2026-02-29 fails here although its digits are well
  // formed. A leap second written as :60 is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return fail(badTime(text));

  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int digits = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      // Digits past the ninth are counted and skipped but not added, which keeps `nanos` below one
      // thousand million.
      if (digits < 9) nanos = nanos * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return fail(badTime(text));
    // Scales a short fraction to nanoseconds: ".5" leaves 5 after one digit, and eight
    // multiplications make it 500,000,000.
    for (int d = digits; d < 9; ++d) nanos *= 10;
  }
  int offset = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int offsetHours = 0, offsetMinutes = 0;
    // `at` still stands on the sign. A successful first read proves only the two hour digits
    // exist, so the colon's position is tested before it is indexed.
    if (!readDigits(text, at + 1, 2, offsetHours) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !readDigits(text, at + 4, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return fail(badTime(text));
    }
    // "-03:00" gives -10800. The sign is read here, before `at` moves past the six characters of
    // the offset.
    offset = (offsetHours * 3600 + offsetMinutes * 60) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return fail(badTime(text));
  }
  if (at != text.size()) return fail(badTime(text));

  // The fields are the writer's local clock, so the offset comes off to reach UTC: 02:00 at -03:00
  // is 05:00 UTC.
  const auto local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
  Timestamp out;
  out.utc = local - seconds(offset);
  out.fraction = nanoseconds(nanos);
  out.offsetSeconds = offset;
  out.isZero = false;
  return out;
}

std::string formatRFC3339(const Timestamp& time) {
  if (time.isZero) return "0001-01-01T00:00:00Z";
  const auto local = time.utc + seconds(time.offsetSeconds);
  // floor rounds towards the past, so the time of day is not negative before 1970: one second
  // before the epoch is day -1 at 23:59:59.
  const auto day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss clock(local - day);
  char yearText[16];
  std::snprintf(yearText, sizeof yearText, "%04d", static_cast<int>(date.year()));
  std::string out = format("%s-%s-%sT%s:%s:%s", yearText,
                           twoDigits(static_cast<int>(static_cast<unsigned>(date.month()))),
                           twoDigits(static_cast<int>(static_cast<unsigned>(date.day()))),
                           twoDigits(static_cast<int>(clock.hours().count())),
                           twoDigits(static_cast<int>(clock.minutes().count())),
                           twoDigits(static_cast<int>(clock.seconds().count())));
  if (const std::int64_t nanos = time.fraction.count(); nanos != 0) {
    char fraction[16];
    // The leading zeros carry the place value: 5,000,000 ns is "005000000", trimmed to ".005". As
    // the count is not zero, the trimming stops at a digit.
    std::snprintf(fraction, sizeof fraction, "%09lld", static_cast<long long>(nanos));
    std::string digits(fraction);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  if (time.offsetSeconds == 0) return out + "Z";
  // The sign is split off before dividing: -12600 becomes 12600, then 3 hours and 210 % 60 = 30
  // minutes, written "-03:30".
  const int magnitude = time.offsetSeconds < 0 ? -time.offsetSeconds : time.offsetSeconds;
  out += time.offsetSeconds < 0 ? '-' : '+';
  return out + twoDigits(magnitude / 3600) + ":" + twoDigits(magnitude / 60 % 60);
}

std::string localTimestampNow() {
  Timestamp stamp;
  stamp.isZero = false;
  stamp.utc = time_point_cast<seconds>(system_clock::now());
  // The offset depends on the instant, through daylight saving for one, so `utc` must be set
  // first.
  stamp.offsetSeconds = localOffsetAt(stamp.utc);
  return formatRFC3339(stamp);
}

std::string dayMonth(sys_seconds utc, int offsetSeconds) {
  // The shift comes before the cut to days: 01:00 UTC at -10800 belongs to the day before.
  const year_month_day date(floor<days>(utc + seconds(offsetSeconds)));
  return twoDigits(static_cast<int>(static_cast<unsigned>(date.day()))) + "/" +
         twoDigits(static_cast<int>(static_cast<unsigned>(date.month())));
}

}  // namespace qor
