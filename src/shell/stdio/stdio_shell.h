// The stdio shell: the launcher without a window and without a listener, its bridge carried as
// JSON lines on standard input and output (QorLauncher --headless --stdio, on both systems).
// It is how a script, a test suite or Wine drives the real program.
//
// In, one call a line: {"id":N,"op":"Name","arg":<value or null>} (bridge_message.h).
// Out, one message a line, whole, in the order written:
//   {"id":N,"ok":true|false,"text":"<the result's JSON text, or the rejection's text>"}
//   {"event":"name","text":"<the payload's JSON text>"}
// the WebView2 window's shapes. Calls run side by side, so answers may come in another order
// than the calls; each carries its call's id. The window operations become "shell:window"
// events ({"state":"minimized"}, {"state":"normal"}), as in the HTTP headless shell.
//
// A line that is not a call is skipped and reported on standard error (and in the log); when
// it has a usable id (a call without an operation name), that call is answered with the
// refusal. A line longer than kMaxBridgeMessage is skipped without being held. "\r\n" line ends
// are taken as "\n"; blank lines are ignored.
//
// The end of input closes the launcher as the window's close does, once the calls read before
// it have been answered (so that a script may pipe its calls in and end its input at once):
// the before-close hook runs and may keep it open (a game is running and the question was
// answered "Não"). With its driver gone nobody could ask again, so the shell itself asks again
// every closeRetry until the hook lets it close: the launcher stays exactly as long as what the
// hook protects. Calls still under way when the application has shut down (after a quit) are
// answered, a refusal at least, before the output is left.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/file_logger.h"
#include "shell/shell.h"
#include "shell/stdio/stdio_port.h"

namespace qor::shell {

struct StdioOptions {
  // The question dialog's answer (--answer).
  std::string answer = "Não";
  // The folder chooser's answer (--choose-folder); empty: the user cancelled.
  std::string chooseFolder;
  // After the end of input, how often a close the before-close hook refused is asked again.
  std::chrono::milliseconds closeRetry{2000};
  // Where a skipped line is reported (one text, without a line end). Default: standard error.
  std::function<void(std::string_view)> complain;
};

// Runs the application on this process's standard input and output (openStandardPort) until
// it closes: app.startup on a thread of its own, the calls as they arrive. Once a close is let
// through by app.beforeClose (quit() or the end of input), reading stops, app.shutdown() runs
// on the calling thread and runStdio returns success. The single-instance lock is the caller's;
// window.singleInstanceId is not used here.
//
// Fails (before the application starts) when the standard streams cannot be taken. `logger`
// may be null; it must stay valid until runStdio returns. `app` must outlive every bridge
// call, which may still run after runStdio has returned; the Shell given to app.startup stays
// valid for the rest of the process (inert once runStdio returns: nothing more is written).
[[nodiscard]] Status runStdio(Application& app, const WindowOptions& window,
                              const StdioOptions& options, FileLogger* logger);

// The same on `port`.
[[nodiscard]] Status runStdio(Application& app, std::shared_ptr<StdioPort> port,
                              const StdioOptions& options, FileLogger* logger);

}  // namespace qor::shell
