// QorLauncher.exe: the shared start (startup.h), then the application in its WebView2 window,
// or with --headless --stdio its bridge on standard input and output (the only headless mode
// here: how a script or Wine drives the real program). A GUI program: no console of its own,
// but its standard streams go where its starter sent them.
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
#include "shell/stdio/stdio_shell.h"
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

Status runStdio(const launcher::CommandLine& line, launcher::Launch& launch) {
  shell::StdioOptions options;
  options.answer = line.answer;
  options.chooseFolder = line.chooseFolder;
  return shell::runStdio(*launch.app, launch.window, options, launch.logger.get());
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
  // Headless means the bridge on standard input and output: nothing is served over HTTP here.
  if (options->headless && !options->stdio) {
    std::cerr << "QorLauncher: --headless goes with --stdio on Windows: the launcher serves "
                 "nothing over HTTP\n"
              << launcher::kWindowsUsage;
    return 2;
  }

  auto launch = launcher::startLauncher(*options, args);
  if (launch.instance->role() == shell::SingleInstance::Role::HandedOver) return 0;
  const Status ran = options->stdio ? runStdio(*options, launch) : runWindow(launch);
  if (!ran) {
    shell::writeFatal(launch.logPath, ran.error().message());
    // Headless means unattended: no message box that nobody would close.
    if (options->stdio) {
      std::cerr << "Veyl Online Launcher: " << ran.error().message() << std::endl;
    } else {
      shell::showFatalMessage(kFatalTitle, ran.error().message());
    }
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
