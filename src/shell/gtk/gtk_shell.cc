#include "shell/gtk/gtk_shell.h"

#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/format.h"
#include "shell/gtk/display.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/page_scheme.h"
#include "shell/gtk/web_window.h"
#include "shell/gtk/window_shell.h"

namespace qor::shell {
namespace {

// Every close request of the window itself (Alt+F4, the window manager) is refused here and
// put to the before-close hook, which decides off the GTK thread.
gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer shell) {
  static_cast<WindowShell*>(shell)->quit();
  return TRUE;
}

void onDestroy(GtkWidget*, gpointer shell) {
  static_cast<WindowShell*>(shell)->detach();
  gtk_main_quit();
}

// Lets the web view finish its own teardown; bounded, so that a busy source cannot keep a
// closing launcher alive.
void flushMainContext() {
  for (int round = 0; round < 100 && g_main_context_iteration(nullptr, FALSE); ++round) {
  }
}

}  // namespace

bool displayAvailable() { return openDisplay(); }

Status runGtk(Application& app, const WindowOptions& window, const GtkOptions& options,
              FileLogger* logger) {
  if (!openDisplay()) return fail("cannot open a display");
  GtkThreadOwnership gtkThread;
  if (!gtkThread.owned()) return fail("the GTK main context belongs to another thread");

  auto shell = std::make_shared<WindowShell>(app, logger);
  keepForever(shell);
  const WebWindow built = createWebWindow(window, options, *shell);
  g_signal_connect(built.window, "delete-event", G_CALLBACK(&onDeleteEvent), shell.get());
  g_signal_connect(built.window, "destroy", G_CALLBACK(&onDestroy), shell.get());
  shell->attach(built.window, built.view);

  webkit_web_view_load_uri(built.view,
                           options.pageUri.empty() ? kPageUri : options.pageUri.c_str());
  gtk_widget_show_all(GTK_WIDGET(built.window));
  shell->runStartup();
  gtk_main();

  runShutdownHook(app, *shell);
  flushMainContext();
  shell->retire();
  return {};
}

}  // namespace qor::shell
