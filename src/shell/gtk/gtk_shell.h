// The window shell: the launcher's page in a GTK window with a WebKit web view.
//
// The page is served from memory under qor://app/ and talks to the application through the
// script message handler "qor"; answers and events come back through the page's
// window.__qor.resolve and window.__qor.emit, with the values passed as data (bridge_message.h).
#pragma once

#include <string>

#include "base/error.h"
#include "shell/file_logger.h"
#include "shell/shell.h"

namespace qor::shell {

struct GtkOptions {
  // For tests: a script added to the page before its own scripts run, in the page's world (it
  // sees the bridge as the page does). Empty in the launcher.
  std::string testScript;
  // For tests and benchmarks: another page to show instead of the launcher's (only qor://app/
  // and about:blank may load). Empty in the launcher.
  std::string pageUri;
};

// True when GTK can open a display; initialises GTK on the first success. Call on the main
// thread, before runGtk.
bool displayAvailable();

// Runs the application in its window until the window closes. The window follows `window`
// (title, size, resizable, frameless, background); the web view keeps its data and cache in
// window.webviewDataDir (nothing is stored when it is empty). Once the window is up,
// app.startup runs on a thread of its own. Every close request, the window's own and
// Shell::quit alike, runs app.beforeClose on a thread of its own and the window closes unless
// the hook keeps it. When the window has gone, app.shutdown() runs on the calling thread and
// runGtk returns success.
//
// Call on the main thread: it becomes the GTK thread and must not be running a GLib loop of
// its own. Fails (before any window) when no display can be opened. `logger` may be null; it
// must stay valid until runGtk returns. `app` must outlive every bridge call, which may still
// run after runGtk has returned; the Shell given to app.startup stays valid for the rest of
// the process (inert once runGtk returns). The single-instance lock is the caller's;
// window.singleInstanceId is not used here.
[[nodiscard]] Status runGtk(Application& app, const WindowOptions& window,
                            const GtkOptions& options, FileLogger* logger);

}  // namespace qor::shell
