/*
 * Takes the stop signals on a dedicated thread with sigwait, so that deliver() and onRepeat run as
 * ordinary code, not inside a signal handler.
 */
#include <pthread.h>

#include <csignal>

#include "stop_on_signal.h"

namespace qor::patch_tool {
namespace {

constexpr int kWakeSignal = SIGUSR1;

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, kWakeSignal);
  return set;
}

}  // namespace

StopOnSignal::StopOnSignal(std::stop_source source, std::function<void(int signal)> onRepeat)
    : source_(std::move(source)), onRepeat_(std::move(onRepeat)) {
  const sigset_t set = handledSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter_ = std::thread([this] { wait(); });
}

StopOnSignal::~StopOnSignal() {
  // Set before the wake signal is sent: wait() goes back to waiting on a SIGUSR1 that finds this
  // false, and the join would hang.
  closing_ = true;
  ::pthread_kill(waiter_.native_handle(), kWakeSignal);
  waiter_.join();
}

void StopOnSignal::wait() {
  const sigset_t set = handledSignals();
  for (;;) {
    int signal = 0;
    if (::sigwait(&set, &signal) != 0) continue;
    if (signal == kWakeSignal) {
      // A SIGUSR1 from outside is not ours to act on.
      if (closing_) return;
      continue;
    }
    deliver(signal);
  }
}

void StopOnSignal::deliver(int signal) {
  int none = 0;
  // The exchange succeeds only while `received_` is 0: SIGINT, then SIGTERM, leaves SIGINT stored
  // and passes SIGTERM to onRepeat.
  if (!received_.compare_exchange_strong(none, signal) && onRepeat_) onRepeat_(signal);
  source_.request_stop();
}

}  // namespace qor::patch_tool
