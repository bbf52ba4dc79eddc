// Handing work to the GTK thread: the thread that runs the windows and owns GLib's default main
// context.
#pragma once

#include <glib.h>

#include <functional>

namespace qor::shell {

// Any thread: runs `task` on the GTK thread (g_main_context_invoke_full on the default
// context). Tasks from one thread run in the order they were posted. On the GTK thread itself
// the task runs at once. The task runs only while some thread iterates the default context;
// one that never gets there is dropped with the process.
void postToGtk(std::function<void()> task);

// True on the thread that owns the default context (the GTK thread while a window runs).
bool onGtkThread();

// Holds the default main context for the scope. While a window runs, the GTK thread must own
// the context from start to end: g_main_context_invoke runs a task on the calling thread when
// it can take an unowned context, which for a worker would mean GTK calls off the GTK thread.
class GtkThreadOwnership {
 public:
  GtkThreadOwnership() : owned_(g_main_context_acquire(g_main_context_default()) == TRUE) {}
  ~GtkThreadOwnership() {
    if (owned_) g_main_context_release(g_main_context_default());
  }
  GtkThreadOwnership(const GtkThreadOwnership&) = delete;
  GtkThreadOwnership& operator=(const GtkThreadOwnership&) = delete;

  // False when another thread owns the default context.
  bool owned() const { return owned_; }

 private:
  bool owned_;
};

}  // namespace qor::shell
