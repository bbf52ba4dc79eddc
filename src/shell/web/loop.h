// A GLib main loop on a context of its own, and a queue through which other threads hand it
// work. The headless shell's server lives on this loop; bridge calls, events and quit requests
// come back to it through post().
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

namespace qor::shell {

class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  GMainContext* context() const { return context_; }

  // Any thread: runs `task` on the loop's thread, after every task posted before it. Returns
  // false, dropping the task, once the loop has been closed.
  bool post(std::function<void()> task);

  // The loop's thread (which holds a ThreadDefaultContext for it, so that servers and sources
  // made there attach to it): runs the loop until quit().
  void run();
  // Any thread: ends run() (tasks posted before the quit have run by then).
  void quit();

  // The loop's thread, after run(): dispatches whatever is ready without waiting, a bounded
  // number of rounds, so that answers already under way can leave.
  void flush();
  // Drops queued tasks and refuses new ones; after this, nothing posted ever runs.
  void close();

 private:
  static gboolean drain(gpointer self);

  GMainContext* context_;
  GMainLoop* loop_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  GSource* scheduled_ = nullptr;  // the pending drain, when one is attached
  bool closed_ = false;
};

// Makes a context the calling thread's default for the lifetime of the scope.
class ThreadDefaultContext {
 public:
  explicit ThreadDefaultContext(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
  }
  ~ThreadDefaultContext() { g_main_context_pop_thread_default(context_); }
  ThreadDefaultContext(const ThreadDefaultContext&) = delete;
  ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;

 private:
  GMainContext* context_;
};

}  // namespace qor::shell
