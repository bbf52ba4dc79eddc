// The headless shell: the launcher without a window. It serves the page and the bridge over
// HTTP on loopback, so that a browser, a test suite or a machine without a display can drive the
// real application.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "shell/file_logger.h"
#include "shell/shell.h"

namespace qor::shell {

struct HeadlessOptions {
  // Where to listen: "127.0.0.1:PORT", PORT 0 for any free port. Only loopback is accepted.
  std::string listen = "127.0.0.1:0";
  // The question dialog's answer (--answer).
  std::string answer = "Não";
  // The folder chooser's answer (--choose-folder); empty: the user cancelled.
  std::string chooseFolder;
  // Receives the one line {"url":"http://127.0.0.1:PORT/","token":"HEX"} once listening.
  // Default: printed on stdout and flushed.
  std::function<void(const std::string& line)> announce;
};

// Runs the application headless until it quits: listens, announces the URL and token, runs
// app.startup on a thread of its own and serves the page and the bridge. When quit() is allowed
// by app.beforeClose, the loop ends, app.shutdown() runs on the calling thread, and runHeadless
// returns success. The single-instance lock is the caller's (SingleInstance, taken before any
// shell starts); window.singleInstanceId is not used here.
//
// Fails (before announcing) on a listen address other than 127.0.0.1:PORT, a port in use, or
// no random token. `logger` may be null; it must stay valid until runHeadless returns. `app`
// must outlive every bridge call, which may still run after runHeadless has returned; the Shell
// given to app.startup stays valid for the rest of the process (inert once runHeadless returns).
[[nodiscard]] Status runHeadless(Application& app, const WindowOptions& window,
                                 const HeadlessOptions& options, FileLogger* logger);

}  // namespace qor::shell
