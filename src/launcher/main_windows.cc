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
#include <vector>

#include "base/win32.h"
#include "launcher/app.h"
#include "launcher/command_line.h"
#include "launcher/startup.h"
#include "shell/file_logger.h"
#if QOR_WEBVIEW2_SHELL
#include "shell/webview2/webview2_shell.h"
#endif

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

#if QOR_WEBVIEW2_SHELL
Status runWindow(launcher::Launch& launch) {
  return shell::runWebView2(*launch.app, launch.window, shell::WebView2Options{},
                            launch.logger.get());
}

void showFatal(const std::string& text) { shell::showFatalMessage(kFatalTitle, text); }
#else
// A build without the window shell still starts, hands over and fails the way a window that
// cannot open does.
Status runWindow(launcher::Launch&) {
  return fail(std::string("this build of the launcher has no window shell"));
}

void showFatal(const std::string& text) {
  std::cerr << kFatalTitle << ": " << text << std::endl;
  auto title = win32::widen(kFatalTitle);
  auto body = win32::widen(text);
  ::MessageBoxW(nullptr, body ? body->c_str() : L"", title ? title->c_str() : L"",
                MB_OK | MB_ICONERROR);
}
#endif

}  // namespace

int main() {
  const std::vector<std::string> args = wideArguments();
  auto options = launcher::parseCommandLine(args);
  if (!options) {
    std::cerr << "QorLauncher: " << options.error().message() << "\n" << launcher::kUsage;
    return 2;
  }
  // Asked for the usage: nothing starts, the exit code says no launcher ran.
  if (options->help) {
    std::cout << launcher::kUsage << std::flush;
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
    showFatal(ran.error().message());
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
