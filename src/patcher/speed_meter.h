// The transfer speed of a run and the time left, as the player sees them under the progress bar.
// The speed is an exponentially weighted average with a time constant of a few seconds; the
// time left comes from a slower one, which a stall does not pull down, so that it neither climbs
// while nothing arrives nor leaps when the transfer goes on. The caller adds a sample with every
// report and on a timer while nothing arrives, so that a stall shows as one.
#pragma once

#include <chrono>
#include <cstdint>

namespace qor::patcher {

class SpeedMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // Nothing arrived for this long: the transfer waits for its source.
  static constexpr Clock::duration kWaitingAfter = std::chrono::seconds(3);
  // After a start or a stall, the time left stays unknown for this long.
  static constexpr Clock::duration kSettling = std::chrono::seconds(3);
  // Below this many bytes per second no time left is given: it would be days that mean nothing.
  static constexpr std::int64_t kSlowest = 4 << 10;

  // Records the run's bytes transferred so far at `now`; the first sample is the start. Fewer
  // bytes than before (a file started over) or a time earlier than the last start afresh.
  void add(Clock::time_point now, std::int64_t bytesDone);

  // The smoothed speed in bytes per second; 0 until a second has passed since the start.
  std::int64_t bytesPerSecond() const;

  // Whole seconds to transfer `bytesLeft`, rounded up; 0 when nothing is left; -1 while the
  // estimate is not stable: for kSettling after the start or the end of a stall, while
  // waiting, and under kSlowest.
  std::int64_t secondsLeft(std::int64_t bytesLeft) const;

  // Nothing has arrived for kWaitingAfter or more, as of the last sample.
  bool waiting() const;

 private:
  // An exponentially weighted rate with its weight so far, so that the first seconds are not
  // pulled towards zero by the time before the start.
  struct Average {
    double seconds;     // the time constant
    double value = 0;   // bytes per second, not yet divided by `weight`
    double weight = 0;  // 1 - e^(-elapsed/seconds)
    void feed(double span, double rate);
    double rate() const { return weight > 0 ? value / weight : 0; }
  };

  bool started_ = false;
  Clock::time_point start_;     // the first sample
  Clock::time_point last_;      // the last sample
  Clock::time_point arrived_;   // when bytes last arrived (the start before any)
  Clock::time_point settling_;  // the start, or when bytes came again after a stall
  std::int64_t bytes_ = 0;      // as of the last sample
  Average fast_{3.0};           // the speed shown
  Average slow_{10.0};          // the time left's, as of the last bytes to arrive
};

}  // namespace qor::patcher
