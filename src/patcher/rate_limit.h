// One download limit shared by every worker of a run: a token bucket that the workers draw from
// as bytes arrive. The limit can change while transfers run and applies to the next bytes at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

namespace qor::patcher {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  // Waits for up to a duration; returns early when woken (a new rate) or when the stop is asked.
  // Tests pass a wait that moves a made-up clock instead of sleeping.
  using Wait = std::function<void(std::stop_token, Clock::duration)>;

  // `bytesPerSecond` 0 means no limit.
  explicit RateLimit(std::int64_t bytesPerSecond = 0);
  RateLimit(std::int64_t bytesPerSecond, std::function<Clock::time_point()> now, Wait wait);

  // Changes the limit (0: none). Workers waiting under the old one go on under the new one.
  void setRate(std::int64_t bytesPerSecond);
  std::int64_t rate() const;

  // Accounts for `bytes` just received and waits until the limit allows them. Returns false when
  // the stop was asked first.
  bool take(std::stop_token stop, std::int64_t bytes);

 private:
  void refill(Clock::time_point now);
  double burst() const;
  void waitFor(std::stop_token stop, Clock::duration delay, std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::function<Clock::time_point()> now_;
  Wait wait_;  // empty: a real wait on changed_
  std::int64_t rate_ = 0;
  double available_ = 0;  // bytes; below zero while workers owe the bucket
  Clock::time_point last_;
  std::uint64_t generation_ = 0;  // counts rate changes, so that waiters notice one
};

}  // namespace qor::patcher
