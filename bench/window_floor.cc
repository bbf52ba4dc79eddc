// The floor of bench/window: the launcher's own window shell (the same window, web view and
// settings) showing a blank page, with an application that does nothing. What it costs at rest
// is what WebKit and GTK cost before the launcher's page adds anything.
//
//   qor-window-floor [WEBVIEW_DATA_DIR]
// Runs until the window closes or the process is signalled.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "shell/gtk/gtk_shell.h"
#include "shell/shell.h"

namespace {

using qor::shell::CallResult;

class IdleApp final : public qor::shell::Application {
 public:
  void startup(qor::shell::Shell&) override {}
  bool beforeClose() override { return false; }
  void shutdown() override {}
  void onSecondInstance(const std::vector<std::string>&, const std::string&) override {}
  CallResult call(std::string_view, std::string_view) override { return CallResult::unknown(); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: qor-window-floor [WEBVIEW_DATA_DIR]\n");
    return 2;
  }
  if (!qor::shell::displayAvailable()) {
    std::fprintf(stderr, "qor-window-floor: no display\n");
    return 1;
  }
  IdleApp app;
  qor::shell::WindowOptions window;
  if (argc == 2) window.webviewDataDir = argv[1];
  const auto ran = qor::shell::runGtk(app, window, {.pageUri = "about:blank"}, nullptr);
  if (!ran) {
    std::fprintf(stderr, "qor-window-floor: %s\n", ran.error().message().c_str());
    return 1;
  }
  return 0;
}
