// Before any window: the web view's runtime must be installed and new enough. When it is not,
// the user is offered its official download page, and the start fails either way.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "shell/shell.h"
#include "shell/webview2/web_view_port.h"
#include "shell/webview2/window_shell.h"

namespace qor::shell::webview2 {

// Where the runtime is offered.
inline constexpr std::string_view kRuntimeDownloadUrl =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

using AskFunction = std::function<Result<std::string>(const QuestionDialog&)>;
using OpenUrlFunction = std::function<Status(const std::string& url)>;

// Succeeds when engine.runtimeVersion() is kMinimumRuntime or newer. Otherwise asks `ask`
// whether to open the download page, opens it with `openUrl` on "Sim", and fails with the text
// the fatal message shows (why the launcher cannot start).
[[nodiscard]] Status checkRuntime(WebViewEngine& engine, const AskFunction& ask,
                                  const OpenUrlFunction& openUrl, const LogSink& log);

}  // namespace qor::shell::webview2
