// QorLauncher on Linux: the shared start (startup.h), then the application in its GTK window,
// or headless (asked for, or without a display): its bridge over HTTP, or on standard input and
// output with --stdio.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "launcher/app.h"
#include "launcher/command_line.h"
#include "launcher/startup.h"
#include "platform/platform.h"
#include "shell/file_logger.h"
#include "shell/gtk/fatal_dialog.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/stdio/stdio_shell.h"
#include "shell/web/headless.h"

int main(int argc, char** argv) {
  using namespace qor;
  const std::vector<std::string> args(argv + 1, argv + argc);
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

  (void)platform::raiseOpenFileLimit();  // else the default soft limit (often 1,024) holds
  auto launch = launcher::startLauncher(*options, args);
  if (launch.instance->role() == shell::SingleInstance::Role::HandedOver) return 0;
  auto& app = *launch.app;

  // The window needs a display; without one the launcher still runs, serving its page over HTTP.
  const bool windowed = !options->headless && shell::displayAvailable();
  if (!options->headless && !windowed) {
    std::cerr << "QorLauncher: no display; running headless\n";
  }
  Status ran;
  if (windowed) {
    ran = shell::runGtk(app, launch.window, shell::GtkOptions{}, launch.logger.get());
  } else if (options->stdio) {
    shell::StdioOptions stdio;
    stdio.answer = options->answer;
    stdio.chooseFolder = options->chooseFolder;
    ran = shell::runStdio(app, launch.window, stdio, launch.logger.get());
  } else {
    shell::HeadlessOptions headless;
    headless.listen = options->listen;
    headless.answer = options->answer;
    headless.chooseFolder = options->chooseFolder;
    ran = shell::runHeadless(app, launch.window, headless, launch.logger.get());
  }
  if (!ran) {
    shell::writeFatal(launch.logPath, ran.error().message());
    // Headless means unattended: no dialog that nobody would close.
    if (windowed) {
      shell::showFatalDialog("Veyl Online Launcher", ran.error().message());
    } else {
      std::cerr << "Veyl Online Launcher: " << ran.error().message() << std::endl;
    }
    return 1;
  }
  // The shell ran the application's shutdown. Work that outlived its wait (a game that still
  // runs, a call that would not end) must not meet the destruction of the process's statics.
  if (!app.settled()) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
