// Turns SIGINT and SIGTERM (on Windows: Ctrl+C, and Ctrl+Break or a closing console) into a stop
// request, so an interrupted update ends the way a cancelled one does: partial files kept, the
// outcome still printed. A second signal is for a user who will not wait for that. Each system
// has its own file (stop_on_signal_posix.cc, stop_on_signal_win32.cc).
#pragma once

#include <atomic>
#include <functional>
#include <stop_token>
#include <thread>

namespace qor::patch_tool {

class StopOnSignal {
 public:
  // On POSIX systems: blocks SIGINT, SIGTERM and SIGUSR1 in the calling thread and starts a
  // thread that waits for them with sigwait. Construct it on the main thread before any other
  // thread starts: threads inherit the blocked set, so the signals reach only the waiting thread
  // and never interrupt a system call elsewhere. SIGUSR1 only wakes the thread when this object is
  // destroyed. `onRepeat`, when given, is called on the waiting thread with every SIGINT or SIGTERM
  // after the first; it is meant to end the process. On Windows a console handler does the same, as
  // SIGINT for Ctrl+C and SIGTERM for the rest; one StopOnSignal per process.
  explicit StopOnSignal(std::stop_source source, std::function<void(int signal)> onRepeat = {});
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

  // The first SIGINT or SIGTERM received, 0 when none was.
  int received() const { return received_.load(); }

  // Takes one signal: the first stops the run, a later one goes to onRepeat.
  void deliver(int signal);

 private:
  void wait();

  std::stop_source source_;
  std::function<void(int signal)> onRepeat_;
  std::atomic<int> received_ = 0;
  std::atomic<bool> closing_ = false;
  std::thread waiter_;
};

}  // namespace qor::patch_tool
