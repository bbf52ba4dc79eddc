#include "shell/webview2/webview2_port.h"
#include "shell/webview2/webview2_shell.h"

namespace qor::shell {

// The loader shipped beside the executable, and the runtime it finds.
Result<std::unique_ptr<webview2::WebViewEngine>> defaultEngine() {
  auto loader = webview2::loaderBesideExecutable();
  if (!loader) return fail(loader.error());
  return webview2::loadWebView2Engine(*loader);
}

}  // namespace qor::shell
