// Building the window: a GTK window holding a web view that shows the page.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/window_shell.h"
#include "shell/shell.h"

namespace qor::shell {

struct WebWindow {
  GtkWindow* window;
  WebKitWebView* view;
};

// GTK thread: the window as `options` describe it, holding a web view with a web context of
// its own (the page scheme, the data folders), the bridge connected to `shell` and the page
// kept to its own origin. Not shown and not loading yet.
WebWindow createWebWindow(const WindowOptions& options, const GtkOptions& gtk, WindowShell& shell);

}  // namespace qor::shell
