#include "patcher/rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qor::patcher {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimit::Clock;

// A limit on a made-up clock: every wait moves the clock on by the whole delay at once.
struct ScaledLimit {
  Clock::time_point now = Clock::time_point{} + 1h;
  RateLimit limit;
  explicit ScaledLimit(std::int64_t rate)
      : limit(
            rate, [this] { return now; },
            [this](std::stop_token, Clock::duration delay) { now += delay; }) {}

  // Seconds of the made-up clock that `total` bytes take in pieces of `piece`.
  double secondsFor(std::int64_t total, std::int64_t piece = 16 * 1024) {
    const auto start = now;
    for (std::int64_t done = 0; done < total; done += piece) {
      EXPECT_TRUE(limit.take({}, std::min(piece, total - done)));
    }
    return std::chrono::duration<double>(now - start).count();
  }
};

TEST(RateLimit, HoldsTransfersToTheRate) {
  struct Case {
    std::int64_t rate;
    std::int64_t bytes;
    double atLeast, atMost;
  };
  const Case cases[] = {
      {256 * 1024, 3'000'000, 11, 13},           // the player's example
      {1024 * 1024, 10 * 1024 * 1024, 9, 10.5},  // the burst is a quarter of a second
      {100, 1000, 9, 10.5},                      // far below one piece per second
      {0, 1'000'000'000, 0, 0},                  // no limit: nothing waits
  };
  for (const Case& c : cases) {
    ScaledLimit scaled(c.rate);
    const double seconds = scaled.secondsFor(c.bytes, std::min<std::int64_t>(c.bytes, 16 * 1024));
    EXPECT_GE(seconds, c.atLeast) << c.rate;
    EXPECT_LE(seconds, c.atMost) << c.rate;
  }
}

TEST(RateLimit, ANewRateAppliesToTheNextBytes) {
  ScaledLimit scaled(256 * 1024);
  const double limited = scaled.secondsFor(1024 * 1024);
  scaled.limit.setRate(0);
  EXPECT_EQ(scaled.secondsFor(100 * 1024 * 1024), 0);
  scaled.limit.setRate(1024 * 1024);
  const double faster = scaled.secondsFor(4 * 1024 * 1024);
  EXPECT_NEAR(limited, 3.75, 0.3);  // 1 MiB less the first burst of 64 KiB
  EXPECT_NEAR(faster, 3.75, 0.3);   // 4 MiB less a burst of 256 KiB
}

// The workers share one bucket: four of them together get the rate, not four times it.
TEST(RateLimit, WorkersShareOneLimit) {
  RateLimit limit(1024 * 1024);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::jthread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      for (int piece = 0; piece < 8; ++piece) EXPECT_TRUE(limit.take({}, 32 * 1024));
    });
  }
  workers.clear();
  const auto took = std::chrono::steady_clock::now() - start;
  // 1 MiB at 1 MiB/s after a burst of 256 KiB; separate buckets would take a quarter of that.
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 10s);  // a hang guard, not a speed figure
}

// A worker held back for a long time goes on at once when the limit is lifted, and gives up at
// once when its run is stopped.
TEST(RateLimit, AWaitEndsOnANewRateOrAStop) {
  for (const bool lift : {true, false}) {
    RateLimit limit(1024);
    std::stop_source stop;
    std::atomic<bool> result{!lift};
    std::jthread worker([&] { result = limit.take(stop.get_token(), 1024 * 1024); });
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    if (lift) {
      limit.setRate(0);
    } else {
      stop.request_stop();
    }
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << lift;
    EXPECT_EQ(result, lift) << lift;
  }
}

}  // namespace
}  // namespace qor::patcher
