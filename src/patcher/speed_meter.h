// The transfer speed of a run as a moving average over the last few seconds, and the time left
// at that speed: what the player sees under the progress bar. The caller adds a sample with every
// report and on a timer while nothing arrives, so that a stalled transfer brings the speed down.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace qor::patcher {

class SpeedMeter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SpeedMeter(Clock::duration window = std::chrono::seconds(5)) : window_(window) {}

  // Records the run's bytes done so far at `now`. Fewer bytes than before (a file started over)
  // start the average afresh.
  void add(Clock::time_point now, std::int64_t bytesDone);

  // Bytes per second over the window; 0 until a second of transfers has been seen.
  std::int64_t bytesPerSecond() const;

  // Whole seconds to transfer `bytesLeft` at that speed, rounded up; -1 while the speed is
  // unknown, 0 when nothing is left.
  std::int64_t secondsLeft(std::int64_t bytesLeft) const;

 private:
  struct Sample {
    Clock::time_point at;
    std::int64_t bytes;
  };
  Clock::duration window_;
  std::deque<Sample> samples_;  // oldest first; one sample per tenth of a second at most
};

}  // namespace qor::patcher
