#include "launcher/startup.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/file.h"
#include "base/file_io.h"
#include "base/path.h"
#include "base/time.h"
#include "platform/platform.h"
#include "qor/build_settings.h"

namespace qor::launcher {

std::string clientDir() {
  if (auto forced = environmentValue("VEYL_CLIENT_DIR"); forced && !forced->empty()) {
    return *forced;
  }
  auto exe = platform::executablePath();
  return exe ? dirName(*exe) : ".";
}

void traceStart(const std::string& logPath, const std::string& webviewData) {
  auto exe = platform::executablePath();
  const std::string line = localTimestampNow() + " start exe=" + (exe ? *exe : "") +
                           " webviewData=" + webviewData + "\n";
  (void)shell::appendToFile(logPath, line);
}

bool removeOldLauncher() {
  auto exe = platform::executablePath();
  if (!exe) return false;
  auto removed = removeFile(*exe + ".old");
  return removed || is(removed.error(), kNotExist);
}

std::jthread removeOldLauncherLater() {
  if (removeOldLauncher()) return {};
  return std::jthread([](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    for (int tries = 0; tries < kOldLauncherTries; ++tries) {
      (void)never.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; });
      if (stop.stop_requested() || removeOldLauncher()) return;
    }
  });
}

std::string workingDir() {
  std::error_code error;
  const auto current = std::filesystem::current_path(error);
  return error ? std::string() : utf8Of(current);
}

std::vector<std::string> successorArguments(const CommandLine& options) {
  if (!options.stdio) return {};
  std::vector<std::string> args = {"--headless", "--stdio", "--answer", options.answer};
  if (!options.chooseFolder.empty()) {
    args.insert(args.end(), {"--choose-folder", options.chooseFolder});
  }
  return args;
}

Launch startLauncher(const CommandLine& options, const std::vector<std::string>& args) {
  Launch launch;
  // The application lives until the process ends: a game's supervision may still be waiting
  // when the window closes, and the game goes on without the launcher. (Held by a static, so
  // that leak checkers see it as the process's own.) The shell's shutdown hook ends its work.
  static App* const application = new App(clientDir());
  launch.app = application;
  application->successorArgs = successorArguments(options);
  // The programs the launcher starts run in other folders (a restart in the client folder, a
  // copy in its installation folder): they inherit the folder the application settled on.
  if (auto forced = environmentValue("VEYL_CLIENT_DIR"); forced && !forced->empty()) {
    (void)setEnvironmentValue("VEYL_CLIENT_DIR", application->clientDir());
  }
  if (options.afterUpdate) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The launcher this one replaces may still be closing, its file in use: tried again meanwhile.
  launch.oldLauncherRemoval = removeOldLauncherLater();

  launch.logPath = joinPath(application->clientDir(), "QorLauncher.log");
  launch.window.webviewDataDir = webviewDataDir();
  traceStart(launch.logPath, launch.window.webviewDataDir);
  // A development build logs from debug up; a release build only the shell's errors.
  const bool development = std::string_view(build::kSealedEndpoint).empty();
  launch.logger = std::make_unique<shell::FileLogger>(
      launch.logPath, development ? shell::Level::Debug : shell::Level::Error);

  // A launcher's successor (started with "--after-update") runs itself rather than handing its
  // start to the launcher it replaces, which lets the guard go as it closes.
  launch.instance = std::make_shared<shell::SingleInstance>(shell::SingleInstance::acquire(
      launch.window.singleInstanceId, args, workingDir(), shell::SingleInstance::kLockWait,
      options.afterUpdate ? kTakeOverWait : std::chrono::milliseconds(0)));
  application->onClosing = [instance = std::weak_ptr(launch.instance)] {
    if (auto held = instance.lock()) held->release();
  };
  if (const auto& problem = launch.instance->problem()) {
    std::cerr << "QorLauncher: " << problem->message() << "\n";
  }
  if (launch.instance->role() == shell::SingleInstance::Role::Primary) {
    launch.instance->listen(
        [app = application](const std::vector<std::string>& later, const std::string& cwd) {
          app->onSecondInstance(later, cwd);
        });
  }
  return launch;
}

}  // namespace qor::launcher
