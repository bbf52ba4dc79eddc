#include "base/time.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/environment.h"

namespace qor {
namespace {

using namespace std::chrono;
using std::chrono::year;

Timestamp parsed(const std::string& text) {
  auto time = parseRFC3339(text);
  if (!time) ADD_FAILURE() << text << ": " << time.error().message();
  return time.value_or(Timestamp{});
}

// Every year RFC 3339 can write, 0000 to 9999, with any offset and fraction, is read and written
// back as it was: nothing is counted in a unit too small for the whole range.
TEST(RFC3339, EveryWritableYearRoundTrips) {
  const char* texts[] = {
      "0000-01-01T00:00:00Z",
      "0001-01-01T00:00:00Z",
      "0001-01-01T00:00:00.000000001Z",
      "1677-09-21T00:12:43Z",  // just before the earliest nanosecond count
      "1970-01-01T00:00:00Z",
      "2026-03-08T02:00:00.5-03:00",
      "2262-04-11T23:47:17Z",  // just after the latest nanosecond count
      "9999-12-31T23:59:59Z",
      "9999-12-31T23:59:59.999999999Z",
      "0000-01-01T00:00:00+23:59",            // in UTC before year 0
      "9999-12-31T23:59:59.999999999-23:59",  // in UTC after year 9999
  };
  for (const char* text : texts) {
    EXPECT_EQ(formatRFC3339(parsed(text)), text);
  }
}

TEST(RFC3339, FarDatesCountTheRightSeconds) {
  const struct {
    const char* text;
    sys_seconds utc;
    nanoseconds fraction;
    int offsetSeconds;
  } cases[] = {
      {"0001-01-01T00:00:00Z", sys_days(year(1) / 1 / 1), 0ns, 0},
      {"9999-12-31T23:59:59.999999999Z", sys_days(year(9999) / 12 / 31) + 86399s, 999999999ns, 0},
      {"0000-01-01T00:00:00+01:30", sys_days(year(0) / 1 / 1) - 90min, 0ns, 5400},
      {"9999-12-31T23:00:00-02:00", sys_days(year(10000) / 1 / 1) + 1h, 0ns, -7200},
      {"1969-12-31T23:59:59.25Z", sys_seconds(-1s), 250ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Timestamp time = parsed(c.text);
    EXPECT_EQ(time.utc, c.utc);
    EXPECT_EQ(time.fraction, c.fraction);
    EXPECT_EQ(time.offsetSeconds, c.offsetSeconds);
    EXPECT_FALSE(time.isZero);
  }
}

TEST(RFC3339, WritesTheCanonicalForm) {
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {"2026-03-08t02:00:00z", "2026-03-08T02:00:00Z"},
      {"2026-03-08T02:00:00.500Z", "2026-03-08T02:00:00.5Z"},
      {"2026-03-08T02:00:00.000Z", "2026-03-08T02:00:00Z"},
      {"2026-03-08T02:00:00.1234567891Z", "2026-03-08T02:00:00.123456789Z"},
      {"2026-03-08T02:00:00+00:00", "2026-03-08T02:00:00Z"},
      {"2026-03-08T02:00:00-00:30", "2026-03-08T02:00:00-00:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339(parsed(c.text)), c.written) << c.text;
  EXPECT_EQ(formatRFC3339(Timestamp{}), "0001-01-01T00:00:00Z");
}

TEST(RFC3339, RefusesWhatIsNotADateTime) {
  const char* texts[] = {
      "",
      "2026-03-08",
      "2026-03-08T02:00:00",
      "2026-13-08T02:00:00Z",
      "2026-02-30T02:00:00Z",
      "2026-03-08T24:00:00Z",
      "2026-03-08T02:60:00Z",
      "2026-03-08T02:00:60Z",
      "2026-03-08T02:00:00.Z",
      "2026-03-08T02:00:00+24:00",
      "2026-03-08T02:00:00+02:60",
      "2026-03-08T02:00:00+0200",
      "2026-03-08T02:00:00Zx",
      "+2026-03-08T02:00:00Z",
      "-001-03-08T02:00:00Z",
      "2026-03-08 02:00:00Z",
  };
  for (const char* text : texts) {
    auto time = parseRFC3339(text);
    ASSERT_FALSE(time) << text;
    EXPECT_EQ(time.error().message(),
              "parsing time \"" + std::string(text) + "\" as RFC 3339: invalid date-time");
  }
}

// A ban "until" the last second RFC 3339 can write shows its own day, not a day made up by an
// overflowed count.
TEST(DayMonth, FarDatesShowTheirOwnDay) {
  const struct {
    const char* text;
    int offsetSeconds;
    const char* shown;
  } cases[] = {
      {"9999-12-31T23:59:59Z", 0, "31/12"},         {"9999-12-31T23:59:59Z", -3 * 3600, "31/12"},
      {"9999-12-31T23:59:59Z", 3600, "01/01"},      {"0001-01-01T00:00:00Z", 0, "01/01"},
      {"0001-01-01T00:00:00Z", -3 * 3600, "31/12"}, {"2026-03-30T12:00:00Z", 0, "30/03"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dayMonth(parsed(c.text).utc, c.offsetSeconds), c.shown)
        << c.text << " " << c.offsetSeconds;
  }
}

// A zone that moves its clocks, in POSIX's form; the Windows build's run of this suite sets it as
// the system's zone.
constexpr const char* kSouthernZone = "<-03>3<-02>,M10.1.0,M2.3.0";

// Switches the process's time zone for one test.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    testing::setEnv("TZ", zone);
    ::tzset();
  }
  ~TimeZone() {
    if (saved_) {
      testing::setEnv("TZ", *saved_);
    } else {
      testing::unsetEnv("TZ");
    }
    ::tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(LocalOffsetAt, HoldsForFarDates) {
  // Three hours west of UTC, two in summer time (October to February), without a zone database.
  const TimeZone zone(kSouthernZone);
#ifdef _WIN32
  // Windows takes its zone from the system, never from TZ: the suite's run sets it outside (Wine
  // takes it from TZ on the Unix side).
  TIME_ZONE_INFORMATION system{};
  if (::GetTimeZoneInformation(&system) == TIME_ZONE_ID_INVALID || system.Bias != 180 ||
      system.DaylightBias != -60) {
    GTEST_SKIP() << "the system's time zone is not " << kSouthernZone;
  }
#endif
  const struct {
    const char* text;
    int offsetSeconds;
  } cases[] = {
      {"0001-01-01T00:00:00Z", -2 * 3600}, {"2026-01-15T12:00:00Z", -2 * 3600},
      {"2026-07-15T12:00:00Z", -3 * 3600}, {"9999-07-01T00:00:00Z", -3 * 3600},
      {"9999-12-31T23:59:59Z", -2 * 3600},
  };
  for (const auto& c : cases)
    EXPECT_EQ(localOffsetAt(parsed(c.text).utc), c.offsetSeconds) << c.text;
}

}  // namespace
}  // namespace qor
