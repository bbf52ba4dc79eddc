#include "patcher/speed_meter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace qor::patcher {
namespace {

using namespace std::chrono_literals;
using Clock = SpeedMeter::Clock;

// A stretch of a recorded run: for `length`, samples every `spacing` (the reports while bytes
// arrive; the one-second ticks while none do), the bytes growing at `rate` per second; or, with
// `burst`, one sample at its end carrying that many bytes at once.
struct Stretch {
  Clock::duration length;
  std::int64_t rate = 0;
  Clock::duration spacing = 100ms;
  std::int64_t burst = 0;
};

// What the meter must show at `at` (since the start) for a transfer of `total` bytes.
struct Shown {
  Clock::duration at;
  std::int64_t speed;
  std::int64_t seconds;
  bool waiting = false;
};

struct Case {
  const char* name;
  std::int64_t total;
  std::vector<Stretch> stretches;
  std::vector<Shown> shown;
};

// Feeds the stretches to a meter, checking each Shown as its time comes.
void replay(const Case& c) {
  SpeedMeter meter;
  const auto start = Clock::time_point() + 1000s;
  Clock::duration at{};
  std::int64_t bytes = 0;
  meter.add(start, 0);
  auto next = c.shown.begin();
  auto check = [&] {
    while (next != c.shown.end() && next->at <= at) {
      const auto left = c.total - bytes;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next->at).count();
      EXPECT_EQ(meter.bytesPerSecond(), next->speed) << c.name << " at " << ms << " ms";
      EXPECT_EQ(meter.secondsLeft(left), next->seconds) << c.name << " at " << ms << " ms";
      EXPECT_EQ(meter.waiting(), next->waiting) << c.name << " at " << ms << " ms";
      ++next;
    }
  };
  for (const Stretch& s : c.stretches) {
    if (s.burst > 0) {
      at += s.length;
      bytes += s.burst;
      meter.add(start + at, bytes);
      check();
      continue;
    }
    const std::int64_t from = bytes;
    for (auto t = s.spacing; t <= s.length; t += s.spacing) {
      at += s.spacing;
      bytes = from +
              s.rate * std::chrono::duration_cast<std::chrono::microseconds>(t).count() / 1'000'000;
      meter.add(start + at, bytes);
      check();
    }
  }
  EXPECT_EQ(next, c.shown.end()) << c.name << ": a figure past the series";
}

TEST(SpeedMeter, RecordedSeries) {
  constexpr std::int64_t KiB = 1024;
  constexpr std::int64_t MiB = 1024 * KiB;
  // The figures as a player would read them; in brief:
  // - the speed settles on the rate and stays there; the time left, unknown for the first three
  //   seconds, then counts down with the bytes;
  // - a stall: the time left holds still for three seconds, then gives way to "waiting" while
  //   the speed falls; once bytes come again the speed climbs back without overshooting it and
  //   the time left, after three seconds more, goes on from where it was;
  // - bytes held back and then let through at once move neither figure by more than a few
  //   percent;
  // - at a crawl there is a speed but no time left.
  const Case cases[] = {
      {"steady 1 MiB/s",
       100 * MiB,
       {{30s, MiB}},
       {{500ms, 0, -1},
        {1s, 1048576, -1},
        {2s, 1048576, -1},
        {2900ms, 1048576, -1},
        {3s, 1048576, 97},
        {5s, 1048576, 95},
        {10s, 1048576, 90},
        {30s, 1048576, 70}}},
      {"a 12 s stall at 800 KiB/s",
       100 * MiB,
       {{20s, 800 * KiB}, {12s, 0, 1s}, {10s, 800 * KiB}},
       {{20s, 819200, 108},
        {21s, 586771, 108},
        {22s, 420331, 108},
        {23s, 301124, -1, true},
        {26s, 110745, -1, true},
        {32s, 14985, -1, true},
        {32100ms, 41351, -1},
        {33s, 242959, -1},
        {35s, 523350, -1},
        {35100ms, 533050, 105},
        {36s, 607215, 104},
        {42s, 790511, 99}}},
      {"a burst: half a second held back at 1 MiB/s, then let through at once",
       100 * MiB,
       {{10s, MiB}, {500ms, 0}, {100ms, 0, 100ms, 512 * KiB}, {5s, MiB}},
       {{10s, 1048576, 90},
        {10500ms, 882588, 90},
        {10600ms, 1029836, 91},
        {11s, 1032237, 91},
        {12s, 1036955, 90},
        {15600ms, 1045121, 86}}},
      {"a 1 MiB/s limit letting 64 KiB through every 62.5 ms",
       50 * MiB,
       {{20s, MiB, 62500us}},
       {{1s, 1048576, -1}, {3s, 1048576, 47}, {10s, 1048576, 40}, {20s, 1048576, 30}}},
      {"a crawl at 3 KiB/s", 100 * MiB, {{20s, 3 * KiB, 1s}}, {{5s, 3072, -1}, {20s, 3072, -1}}},
  };
  for (const Case& c : cases) replay(c);
}

}  // namespace
}  // namespace qor::patcher
