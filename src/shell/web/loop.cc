#include "shell/web/loop.h"

#include <utility>

namespace qor::shell {

Loop::Loop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

Loop::~Loop() {
  close();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

bool Loop::post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  tasks_.push_back(std::move(task));
  if (scheduled_ == nullptr) {
    // An idle source rather than g_main_context_invoke: that one would run the task at once
    // when called on the loop's own thread, out of order and under our lock.
    scheduled_ = g_idle_source_new();
    g_source_set_priority(scheduled_, G_PRIORITY_DEFAULT);
    g_source_set_callback(scheduled_, &Loop::drain, this, nullptr);
    g_source_attach(scheduled_, context_);
  }
  return true;
}

gboolean Loop::drain(gpointer self) {
  auto* loop = static_cast<Loop*>(self);
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(loop->mu_);
    tasks.swap(loop->tasks_);
    g_source_unref(std::exchange(loop->scheduled_, nullptr));
  }
  for (auto& task : tasks) task();
  return G_SOURCE_REMOVE;
}

void Loop::run() { g_main_loop_run(loop_); }

void Loop::quit() { g_main_loop_quit(loop_); }

void Loop::flush() {
  // Bounded: a client that keeps sending requests must not keep a closing launcher alive.
  for (int round = 0; round < 100 && g_main_context_iteration(context_, FALSE); ++round) {
  }
}

void Loop::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(tasks_);
    if (scheduled_ != nullptr) {
      g_source_destroy(scheduled_);
      g_source_unref(std::exchange(scheduled_, nullptr));
    }
  }
}

}  // namespace qor::shell
