// The real web view: WebView2Loader.dll, loaded at run time from a full path, and the port over
// the COM interfaces of the runtime it finds (see web_view_port.h for what a port does).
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
#include <string>

#include "base/error.h"
#include "shell/webview2/web_view_port.h"

namespace qor::shell::webview2 {

// The loader's file name; it ships beside the executable.
inline constexpr std::string_view kLoaderName = "WebView2Loader.dll";

// Loads the loader at `loaderPath`, an absolute path (a bare name would be looked for along the
// DLL search path, where anyone's DLL of that name could stand). A missing file, a file that is
// no loader or one without the entry points is an error, never a crash; the runtime itself is
// looked for only by runtimeVersion() and when a view is made.
[[nodiscard]] Result<std::unique_ptr<WebViewEngine>> loadWebView2Engine(
    const std::string& loaderPath);

// The loader's full path beside the running executable.
[[nodiscard]] Result<std::string> loaderBesideExecutable();

}  // namespace qor::shell::webview2
