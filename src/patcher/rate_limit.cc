#include "patcher/rate_limit.h"

#include <algorithm>
#include <utility>

namespace qor::patcher {

namespace {

// The bucket holds a quarter of a second of the rate, and no less than this (or a second of a
// rate below it): a transfer may start with this much before it is held back.
constexpr double kMinBurst = 64 * 1024;

}  // namespace

RateLimit::RateLimit(std::int64_t bytesPerSecond)
    : RateLimit(
          bytesPerSecond, [] { return Clock::now(); }, nullptr) {}

RateLimit::RateLimit(std::int64_t bytesPerSecond, std::function<Clock::time_point()> now, Wait wait)
    : now_(std::move(now)),
      wait_(std::move(wait)),
      rate_(std::max<std::int64_t>(0, bytesPerSecond)) {
  last_ = now_();
  available_ = burst();
}

double RateLimit::burst() const {
  const auto rate = static_cast<double>(rate_);
  return std::max(rate / 4, std::min(kMinBurst, rate));
}

void RateLimit::refill(Clock::time_point now) {
  const std::chrono::duration<double> elapsed = now - last_;
  last_ = now;
  if (elapsed.count() > 0) {
    available_ = std::min(burst(), available_ + elapsed.count() * static_cast<double>(rate_));
  }
}

void RateLimit::setRate(std::int64_t bytesPerSecond) {
  {
    std::lock_guard lock(mutex_);
    refill(now_());
    rate_ = std::max<std::int64_t>(0, bytesPerSecond);
    if (rate_ == 0) available_ = std::max(available_, 0.0);  // what was owed is forgiven
    available_ = std::min(available_, burst());
    ++generation_;
  }
  changed_.notify_all();
}

std::int64_t RateLimit::rate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

void RateLimit::waitFor(std::stop_token stop, Clock::duration delay,
                        std::unique_lock<std::mutex>& lock) {
  if (wait_) {
    lock.unlock();
    wait_(stop, delay);
    lock.lock();
    return;
  }
  const std::uint64_t generation = generation_;
  changed_.wait_for(lock, stop, delay, [&] { return generation_ != generation; });
}

bool RateLimit::take(std::stop_token stop, std::int64_t bytes) {
  std::unique_lock lock(mutex_);
  if (rate_ == 0 || bytes <= 0) return !stop.stop_requested();
  refill(now_());
  available_ -= static_cast<double>(bytes);
  while (available_ < 0 && rate_ > 0) {
    if (stop.stop_requested()) return false;
    const std::chrono::duration<double> owed(-available_ / static_cast<double>(rate_));
    waitFor(stop, std::chrono::ceil<Clock::duration>(owed), lock);
    refill(now_());
  }
  return !stop.stop_requested();
}

}  // namespace qor::patcher
