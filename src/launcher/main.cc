// QorLauncher: finds the client folder, writes the start trace, takes the single-instance lock
// and runs the application in its window, or headless (asked for, or without a display).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "launcher/app.h"
#include "launcher/command_line.h"
#include "platform/platform.h"
#include "qor/build_settings.h"
#include "shell/file_logger.h"
#include "shell/gtk/fatal_dialog.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/single_instance.h"
#include "shell/web/headless.h"

namespace {

using namespace qor;

// "VEYL_CLIENT_DIR" when set, else the executable's folder, else "."; App makes it absolute.
std::string clientDir() {
  if (const char* forced = std::getenv("VEYL_CLIENT_DIR"); forced && *forced) return forced;
  auto exe = platform::executablePath();
  return exe ? dirName(*exe) : ".";
}

// The web view's own data folder: "QorLauncher" in the user's data folder.
std::string webviewDataDir() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    return joinPath(data, "QorLauncher");
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return joinPath(home, ".local/share/QorLauncher");
  }
  return "QorLauncher";
}

// Appends "<local time> start exe=<path> webviewData=<folder>"; every failure is ignored.
void traceStart(const std::string& logPath, const std::string& webviewData) {
  auto exe = platform::executablePath();
  const std::string line = localTimestampNow() + " start exe=" + (exe ? *exe : "") +
                           " webviewData=" + webviewData + "\n";
  UniqueFd fd(::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd) (void)writeAll(fd.get(), line);
}

std::string workingDir() {
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return {};
  cwd.resize(cwd.find('\0'));
  return cwd;
}

}  // namespace

int main(int argc, char** argv) {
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
  // The application lives until the process ends: a game's supervision may still be waiting
  // when the window closes, and the game goes on without the launcher. (Held by a static, so
  // that leak checkers see it as the process's own.) The shell's shutdown hook ends its work.
  static launcher::App* const application = new launcher::App(clientDir());
  auto& app = *application;
  // The programs the launcher starts run in other folders (a restart in the client folder, a
  // copy in its installation folder): they inherit the folder the application settled on.
  if (const char* forced = std::getenv("VEYL_CLIENT_DIR"); forced && *forced) {
    ::setenv("VEYL_CLIENT_DIR", app.clientDir().c_str(), 1);
  }
  if (options->afterUpdate) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  if (auto exe = platform::executablePath()) ::unlink((*exe + ".old").c_str());

  const std::string logPath = joinPath(app.clientDir(), "QorLauncher.log");
  const std::string webviewData = webviewDataDir();
  traceStart(logPath, webviewData);
  // A development build logs from debug up; a release build only the shell's errors.
  const bool development = std::string_view(build::kSealedEndpoint).empty();
  shell::FileLogger logger(logPath, development ? shell::Level::Debug : shell::Level::Error);

  shell::WindowOptions window;
  window.webviewDataDir = webviewData;
  auto instance = shell::SingleInstance::acquire(window.singleInstanceId, args, workingDir());
  if (instance.role() == shell::SingleInstance::Role::HandedOver) return 0;
  if (const auto& problem = instance.problem()) {
    std::cerr << "QorLauncher: " << problem->message() << "\n";
  }
  instance.listen([&app](const std::vector<std::string>& later, const std::string& cwd) {
    app.onSecondInstance(later, cwd);
  });

  // The window needs a display; without one the launcher still runs, serving its page over HTTP.
  const bool windowed = !options->headless && shell::displayAvailable();
  if (!options->headless && !windowed) {
    std::cerr << "QorLauncher: no display; running headless\n";
  }
  Status ran;
  if (windowed) {
    ran = shell::runGtk(app, window, shell::GtkOptions{}, &logger);
  } else {
    shell::HeadlessOptions headless;
    headless.listen = options->listen;
    headless.answer = options->answer;
    headless.chooseFolder = options->chooseFolder;
    ran = shell::runHeadless(app, window, headless, &logger);
  }
  if (!ran) {
    shell::writeFatal(logPath, ran.error().message());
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
