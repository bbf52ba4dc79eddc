/*
 * Adapts the optional file logger to the log sink that runWindow takes, then leaves the whole run
 * to it.
 */
#include "shell/webview2/webview2_shell.h"

#include <utility>

#include "shell/webview2/run_window.h"

namespace qor::shell {

Status runWebView2(Application& app, const WindowOptions& window, WebView2Options options,
                   FileLogger* logger) {
  // Stays empty without a logger, which WindowShell::log checks before calling.
  webview2::LogSink log;
  if (logger != nullptr) {
    log = [logger](Level level, std::string_view line) { logger->write(level, line); };
  }
  return webview2::runWindow(app, window, std::move(options), std::move(log));
}

}  // namespace qor::shell
