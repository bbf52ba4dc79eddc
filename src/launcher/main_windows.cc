// QorLauncher.exe: the shared start (startup.h), then the application in its WebView2 window.
// A GUI program: no console of its own, but standard error goes where its starter sent it.
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/win32.h"
#include "launcher/app.h"
#include "launcher/command_line.h"
#include "launcher/startup.h"
#include "qor/build_settings.h"
#include "shell/file_logger.h"
#include "shell/webview2/webview2_shell.h"

namespace {

using namespace qor;

constexpr const char* kFatalTitle = "Veyl Online Launcher";

// The arguments after the program name, as UTF-8: main's narrow argv is in the ANSI code page,
// which cannot hold every name.
std::vector<std::string> wideArguments() {
  struct Free {
    void operator()(wchar_t** p) const { ::LocalFree(p); }
  };
  int count = 0;
  const std::unique_ptr<wchar_t*, Free> wide(::CommandLineToArgvW(::GetCommandLineW(), &count));
  std::vector<std::string> args;
  for (int i = 1; wide && i < count; ++i) args.push_back(win32::narrow(wide.get()[i]));
  return args;
}

Status runWindow(launcher::Launch& launch) {
  shell::WebView2Options options;
  // The page's developer tools and menus: in a development build only.
  options.developerFeatures = std::string_view(build::kSealedEndpoint).empty();
  return shell::runWebView2(*launch.app, launch.window, std::move(options), launch.logger.get());
}

}  // namespace

int main() {
  const std::vector<std::string> args = wideArguments();
  auto options = launcher::parseCommandLine(args);
  if (!options) {
    std::cerr << "QorLauncher: " << options.error().message() << "\n" << launcher::kWindowsUsage;
    return 2;
  }
  // Asked for the usage: nothing starts, the exit code says no launcher ran.
  if (options->help) {
    std::cout << launcher::kWindowsUsage << std::flush;
    return 2;
  }
  if (options->headless) {
    std::cerr << "QorLauncher: --headless is not available on Windows: the launcher runs in its "
                 "window only\n";
    return 2;
  }

  auto launch = launcher::startLauncher(*options, args);
  if (launch.instance->role() == shell::SingleInstance::Role::HandedOver) return 0;
  const Status ran = runWindow(launch);
  if (!ran) {
    shell::writeFatal(launch.logPath, ran.error().message());
    shell::showFatalMessage(kFatalTitle, ran.error().message());
    return 1;
  }
  // The shell ran the application's shutdown. Work that outlived its wait (a game that still
  // runs, a call that would not end) must not meet the destruction of the process's statics.
  if (!launch.app->settled()) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
