// The stop request shared by everything that waits on purpose (slow answers, paced transfers),
// so that SIGINT and SIGTERM end the process at once rather than after the wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qor::devserver {

class Shutdown {
 public:
  void request() {
    {
      std::lock_guard lock(mu_);
      requested_ = true;
    }
    changed_.notify_all();
  }

  bool requested() {
    std::lock_guard lock(mu_);
    return requested_;
  }

  // Waits for `duration`; returns false at once when a stop is requested first. Any thread.
  template <typename Rep, typename Period>
  bool sleepFor(std::chrono::duration<Rep, Period> duration) {
    std::unique_lock lock(mu_);
    return !changed_.wait_for(lock, duration, [this] { return requested_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool requested_ = false;
};

}  // namespace qor::devserver
