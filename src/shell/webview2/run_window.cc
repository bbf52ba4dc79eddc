#include "shell/webview2/run_window.h"

#include <objbase.h>

#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/format.h"
#include "shell/shell_tasks.h"
#include "shell/webview2/dialogs.h"
#include "shell/webview2/dpi.h"
#include "shell/webview2/main_window.h"
#include "shell/webview2/runtime_check.h"

namespace qor::shell::webview2 {
namespace {

// COM in a single-threaded apartment on the window's thread, as the web view and the folder
// chooser need it, for as long as the window runs.
class ComApartment {
 public:
  ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  HRESULT result() const { return result_; }

 private:
  const HRESULT result_;
};

Result<std::unique_ptr<WebViewEngine>> engineOf(WebView2Options& options) {
  if (options.engine) return std::move(options.engine);
  return defaultEngine();
}

void runLoop() {
  MSG message{};
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

PortOptions portOptionsOf(const WindowOptions& window, const WebView2Options& options) {
  PortOptions port{.userDataFolder = window.webviewDataDir,
                   .developerFeatures = options.developerFeatures};
  std::copy(std::begin(window.background), std::end(window.background), port.background);
  return port;
}

// The window and its view, from their making to the end of the loop. The port goes before
// the window it lives in. `loopRan` tells whether the window came up at all.
Status runViewWindow(WindowShell& shell, WebViewEngine& engine, const WindowOptions& window,
                     const WebView2Options& options, bool& loopRan) {
  MainWindow main(shell);
  if (auto opened = main.open(window); !opened) return opened;
  std::unique_ptr<WebViewPort> port = engine.newPort();
  if (!port) return fail("WebView2: no view could be made");
  loopRan = true;
  shell.attach(main.handle(), port.get());
  main.hostView(*port, portOptionsOf(window, options));
  main.show();
  // The view may have failed at once; then the window is already gone.
  if (main.handle() != nullptr) shell.runStartup();
  runLoop();
  port.reset();
  if (main.failure()) return fail(*main.failure());
  return {};
}

}  // namespace

Status runWindow(Application& app, const WindowOptions& window, WebView2Options options,
                 LogSink log) {
  // First, so that it outlives the engine and its view, whose COM objects it carries.
  ComApartment com;
  if (FAILED(com.result()) && log) {
    log(Level::Warning,
        format("COM on the window's thread failed (HRESULT %d)", static_cast<long>(com.result())));
  }
  // Before any window, the runtime's offer included.
  becomeDpiAware();
  auto engine = engineOf(options);
  if (!engine) return fail(engine.error());
  if (!*engine) return fail("WebView2: no engine");
  const AskFunction ask =
      options.askBeforeWindow
          ? options.askBeforeWindow
          : AskFunction([](const QuestionDialog& dialog) { return askQuestion(nullptr, dialog); });
  const OpenUrlFunction openUrl =
      options.openUrl ? options.openUrl : OpenUrlFunction(openInBrowser);
  if (auto ready = checkRuntime(**engine, ask, openUrl, log); !ready) return ready;

  auto shell = std::make_shared<WindowShell>(
      app, std::move(log), WindowDialogs{.question = askQuestion, .chooseFolder = pickFolder});
  keepForever(shell);
  bool loopRan = false;
  const Status ran = runViewWindow(*shell, **engine, window, options, loopRan);
  // Once there was a window, the application ends its work, however the window ended.
  if (loopRan) runShutdownHook(app, *shell);
  shell->retire();
  return ran;
}

}  // namespace qor::shell::webview2
