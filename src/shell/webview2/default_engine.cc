#include "shell/webview2/webview2_port.h"
#include "shell/webview2/webview2_shell.h"

namespace qor::shell {

// The loader linked into the program, and the runtime it finds. Nothing here can be missing
// from beside the executable: a machine without the runtime is told so by the runtime check.
Result<std::unique_ptr<webview2::WebViewEngine>> defaultEngine() {
  return webview2::linkedWebView2Engine();
}

}  // namespace qor::shell
