#include "base/format.h"
#include "shell/webview2/webview2_port.h"
#include "shell/webview2/webview2_shell.h"

namespace qor::shell::webview2 {
namespace {

// What the fatal message box tells a player whose loader is gone or broken (an antivirus that
// took it, a copy of the exe alone): which file, and what to do about it.
Error loaderProblem(const Error& cause) {
  return errorf(
      "O Veyl Online Launcher não encontrou um %s utilizável ao lado do seu programa. "
      "Reinstale o launcher.\n\n(%w)",
      std::string(kLoaderName), cause);
}

}  // namespace
}  // namespace qor::shell::webview2

namespace qor::shell {

// The loader shipped beside the executable, and the runtime it finds.
Result<std::unique_ptr<webview2::WebViewEngine>> defaultEngine() {
  auto loader = webview2::loaderBesideExecutable();
  if (!loader) return fail(webview2::loaderProblem(loader.error()));
  auto engine = webview2::loadWebView2Engine(*loader);
  if (!engine) return fail(webview2::loaderProblem(engine.error()));
  return engine;
}

}  // namespace qor::shell
