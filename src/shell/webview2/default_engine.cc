#include "shell/webview2/webview2_shell.h"

namespace qor::shell {

Result<std::unique_ptr<webview2::WebViewEngine>> defaultEngine() {
  return fail("WebView2: the engine is not built in");
}

}  // namespace qor::shell
