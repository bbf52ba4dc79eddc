#include "shell/gtk/main_thread.h"

#include <utility>

namespace qor::shell {
namespace {

using Task = std::function<void()>;

gboolean runTask(gpointer data) {
  try {
    (*static_cast<Task*>(data))();
  } catch (...) {
    // A task is a GTK callback: nothing may cross back into the main loop. Tasks catch what
    // they can report themselves; this is the last line.
  }
  return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

void postToGtk(std::function<void()> task) {
  g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, &runTask,
                             new Task(std::move(task)), &deleteTask);
}

bool onGtkThread() { return g_main_context_is_owner(g_main_context_default()) == TRUE; }

}  // namespace qor::shell
