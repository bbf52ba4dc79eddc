#include "patcher/speed_meter.h"

#include <algorithm>
#include <cmath>

namespace qor::patcher {

namespace {

// The bytes of one sample are taken as arriving over at most this long before it: longer gaps
// between samples were silence (the caller adds a sample at least every second while the
// transfer goes on).
constexpr auto kLongestSpan = std::chrono::seconds(1);
// A shorter span gives a figure that jumps about: the speed stays 0 until then.
constexpr auto kFirstSpeed = std::chrono::seconds(1);

double secondsOf(SpeedMeter::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void SpeedMeter::Average::feed(double span, double rate) {
  if (span <= 0) return;
  const double share = -std::expm1(-span / seconds);
  value += share * (rate - value);
  weight += share * (1 - weight);
}

void SpeedMeter::add(Clock::time_point now, std::int64_t bytesDone) {
  if (!started_ || bytesDone < bytes_ || now < last_) {
    *this = SpeedMeter();
    started_ = true;
    start_ = last_ = arrived_ = settling_ = now;
    bytes_ = bytesDone;
    return;
  }
  const Clock::duration span = now - last_;
  const std::int64_t bytes = bytesDone - bytes_;
  if (bytes > 0) {
    const Clock::duration active = std::min<Clock::duration>(span, kLongestSpan);
    const double rate = static_cast<double>(bytes) / secondsOf(active);
    fast_.feed(secondsOf(span - active), 0);
    fast_.feed(secondsOf(active), rate);
    // The slow average learns of a silence only once it ends, and of a stall not at all: the
    // time left holds still while nothing arrives rather than climbing.
    if (now - arrived_ >= kWaitingAfter) {
      settling_ = now;
    } else {
      slow_.feed(secondsOf(now - arrived_ - active), 0);
    }
    slow_.feed(secondsOf(active), rate);
    arrived_ = now;
  } else {
    fast_.feed(secondsOf(span), 0);
  }
  last_ = now;
  bytes_ = bytesDone;
}

std::int64_t SpeedMeter::bytesPerSecond() const {
  if (!started_ || last_ - start_ < kFirstSpeed) return 0;
  return std::llround(fast_.rate());
}

bool SpeedMeter::waiting() const { return started_ && last_ - arrived_ >= kWaitingAfter; }

std::int64_t SpeedMeter::secondsLeft(std::int64_t bytesLeft) const {
  if (bytesLeft <= 0) return 0;
  if (!started_ || waiting() || last_ - settling_ < kSettling) return -1;
  const double speed = slow_.rate();
  if (speed < kSlowest || fast_.rate() < kSlowest) return -1;
  return static_cast<std::int64_t>(std::ceil(static_cast<double>(bytesLeft) / speed));
}

}  // namespace qor::patcher
