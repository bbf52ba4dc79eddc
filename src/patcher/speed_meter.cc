#include "patcher/speed_meter.h"

namespace qor::patcher {

namespace {

// Reports can come thousands of times a second; samples closer than this replace each other,
// which keeps the window at fifty samples.
constexpr auto kSampleSpacing = std::chrono::milliseconds(100);
// A shorter span gives a figure that jumps about: the speed stays unknown until then.
constexpr auto kShortestSpan = std::chrono::seconds(1);

}  // namespace

void SpeedMeter::add(Clock::time_point now, std::int64_t bytesDone) {
  if (!samples_.empty() && (bytesDone < samples_.back().bytes || now < samples_.back().at)) {
    samples_.clear();
  }
  if (samples_.size() >= 2 && now - samples_[samples_.size() - 2].at < kSampleSpacing) {
    samples_.back() = {now, bytesDone};
  } else {
    samples_.push_back({now, bytesDone});
  }
  // Keep the newest sample that is at least a window old, as the start of the average.
  while (samples_.size() >= 2 && now - samples_[1].at >= window_) samples_.pop_front();
}

std::int64_t SpeedMeter::bytesPerSecond() const {
  if (samples_.size() < 2) return 0;
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  const std::chrono::duration<double> span = last.at - first.at;
  if (last.at - first.at < kShortestSpan) return 0;
  return static_cast<std::int64_t>(static_cast<double>(last.bytes - first.bytes) / span.count());
}

std::int64_t SpeedMeter::secondsLeft(std::int64_t bytesLeft) const {
  if (bytesLeft <= 0) return 0;
  const std::int64_t speed = bytesPerSecond();
  if (speed <= 0) return -1;
  return (bytesLeft + speed - 1) / speed;
}

}  // namespace qor::patcher
