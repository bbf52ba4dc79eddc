// Counts running threads so that one caller can wait until all of them have ended.
#pragma once

#include <condition_variable>
#include <mutex>

namespace qor::tunnel {

class WaitGroup {
 public:
  void add(int n) {
    std::lock_guard lock(mu_);
    count_ += n;
  }

  // Notifies while still holding the lock: a waiter can only return (and perhaps destroy this
  // object) after done() has stopped touching it.
  void done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) zero_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
};

}  // namespace qor::tunnel
