// The real web view: the SDK's loader, linked into the program (so that nothing is loaded from
// beside the executable), and the port over the COM interfaces of the runtime it finds (see
// web_view_port.h for what a port does).
//
// The window's thread initialises COM as a single-threaded apartment (CoInitializeEx with
// COINIT_APARTMENTTHREADED) before a view is made, and runs a message loop: the runtime answers
// through window messages. A view's ready handler follows the start of the navigation to the
// page (the view exists, its settings and handlers are in place); a runtime that is missing
// fails it with kNotExist, and a view that could not be made is closed with what was made of it.
// The view serves the page from memory (webview2_events.h), refuses every other navigation and
// every new window, and delivers only the page's string messages.
#pragma once

#include <memory>

#include "shell/webview2/web_view_port.h"

namespace qor::shell::webview2 {

// The engine over the loader linked into the program. The runtime itself is looked for only by
// runtimeVersion() and when a view is made; a machine without one gets kNotExist from both.
[[nodiscard]] std::unique_ptr<WebViewEngine> linkedWebView2Engine();

}  // namespace qor::shell::webview2
