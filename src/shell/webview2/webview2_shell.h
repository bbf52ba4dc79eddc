// The Windows window shell: the launcher's page in a frameless window with a WebView2 view.
//
// The page is served from memory under kPageOrigin and talks to the application with
// chrome.webview.postMessage (bridge_message.h); answers and events come back as posted JSON
// messages, with the values passed as data.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "shell/file_logger.h"
#include "shell/shell.h"
#include "shell/webview2/web_view_port.h"

namespace qor::shell {

struct WebView2Options {
  // The engine to make the view with; null takes the real one, the loader linked into the
  // program. Tests pass a fake.
  std::unique_ptr<webview2::WebViewEngine> engine;
  // Developer tools, the context menu and zoom: on in a development build only.
  bool developerFeatures = false;
  // For tests: what stands in for the question shown before any window (the offer of the
  // runtime's download page) and for the default browser. Null takes the real ones.
  std::function<Result<std::string>(const QuestionDialog&)> askBeforeWindow;
  std::function<Status(const std::string& url)> openUrl;
};

// The real engine: the loader linked into the program, over the runtime installed on the system
// (runtimeVersion() says whether there is one).
[[nodiscard]] Result<std::unique_ptr<webview2::WebViewEngine>> defaultEngine();

// Runs the application in its window until the window closes, as runGtk does on Linux (see
// gtk_shell.h for the hooks and the threads they run on). Before any window, the runtime is
// checked: when it is missing or older than kMinimumRuntime the user is offered the download
// page (a question; "Sim" opens it in the default browser) and the start fails. When the page's
// process fails the page is reloaded once; a second failure closes the window with an error.
// Once the window has been made, app.shutdown() runs on the calling thread after its loop,
// however the window ended. The Shell given to app.startup stays valid for the rest of the
// process (inert once this returns); `app` must outlive bridge calls still running then.
// Call on the process's main thread; it becomes the window's thread. `logger` may be null; it
// must stay valid until this returns. The single-instance lock is the caller's.
[[nodiscard]] Status runWebView2(Application& app, const WindowOptions& window,
                                 WebView2Options options, FileLogger* logger);

// The fatal message box: no owner window, the error icon and an OK button (MessageBoxW, style
// 16). Also written to stderr. Call while no window runs.
void showFatalMessage(const std::string& title, const std::string& text);

}  // namespace qor::shell
