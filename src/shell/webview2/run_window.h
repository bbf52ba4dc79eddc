// runWebView2 with its lines going to any sink rather than a log file: what the launcher runs,
// and what the tests run with their own sink.
#pragma once

#include "base/error.h"
#include "shell/shell.h"
#include "shell/webview2/webview2_shell.h"
#include "shell/webview2/window_shell.h"

namespace qor::shell::webview2 {

[[nodiscard]] Status runWindow(Application& app, const WindowOptions& window,
                               WebView2Options options, LogSink log);

}  // namespace qor::shell::webview2
