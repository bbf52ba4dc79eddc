#include "patcher/speed_meter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

namespace qor::patcher {
namespace {

using namespace std::chrono_literals;
using Clock = SpeedMeter::Clock;

// A run's reports: bytes done at each time since the start.
using Reports = std::vector<std::pair<Clock::duration, std::int64_t>>;

// Reports at `rate` bytes per second every 50 ms from `from` for `length`, after `before`.
Reports steady(std::int64_t rate, Clock::duration from, Clock::duration length,
               std::int64_t before = 0) {
  Reports reports;
  for (auto t = Clock::duration::zero(); t <= length; t += 50ms) {
    reports.emplace_back(
        from + t,
        before + rate * std::chrono::duration_cast<std::chrono::milliseconds>(t).count() / 1000);
  }
  return reports;
}

Reports joined(Reports a, const Reports& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SpeedMeter, AveragesTheLastSeconds) {
  struct Case {
    const char* name;
    Reports reports;
    std::int64_t speed;    // bytes per second, within 2 %
    std::int64_t left;     // bytes still to come
    std::int64_t seconds;  // the time left shown
  };
  const Case cases[] = {
      {"nothing yet", {}, 0, 1000, -1},
      {"less than a second", steady(1'000'000, 0s, 900ms), 0, 1000, -1},
      {"steady", steady(1'000'000, 0s, 3s), 1'000'000, 10'000'000, 10},
      {"rounded up", steady(1'000'000, 0s, 3s), 1'000'000, 10'000'001, 11},
      {"nothing left", steady(1'000'000, 0s, 3s), 1'000'000, 0, 0},
      {"fast then slow: the old rate leaves the window",
       joined(steady(10'000'000, 0s, 5s), steady(1'000'000, 5050ms, 6s, 50'000'000)), 1'000'000,
       5'000'000, 5},
      {"stalled for the whole window",
       joined(steady(1'000'000, 0s, 2s), steady(0, 2050ms, 6s, 2'000'000)), 0, 1000, -1},
      {"a file started over begins anew",
       joined(steady(1'000'000, 0s, 3s), steady(1'000'000, 3050ms, 500ms, 100)), 0, 1000, -1},
  };
  const auto start = Clock::now();
  for (const Case& c : cases) {
    SpeedMeter meter;
    for (const auto& [at, bytes] : c.reports) meter.add(start + at, bytes);
    EXPECT_NEAR(meter.bytesPerSecond(), c.speed, c.speed / 50) << c.name;
    EXPECT_EQ(meter.secondsLeft(c.left), c.seconds) << c.name;
  }
}

}  // namespace
}  // namespace qor::patcher
