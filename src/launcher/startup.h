// The launcher's start, up to the window: what both systems' entries (main_linux.cc,
// main_windows.cc) do in the same order, before each runs its own window shell.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/app.h"
#include "launcher/command_line.h"
#include "shell/file_logger.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

namespace qor::launcher {

// "VEYL_CLIENT_DIR" when set and not empty (as it is), else the executable's folder, else ".".
std::string clientDir();

// The web view's own data folder. Windows: "QorLauncher" in LOCALAPPDATA (the relative
// "QorLauncher" when that is empty or unset). Elsewhere: "QorLauncher" in $XDG_DATA_HOME when it
// is absolute, else in ~/.local/share, else the relative "QorLauncher".
std::string webviewDataDir();

// Appends "<local time> start exe=<path> webviewData=<folder>" to the log; every failure is
// ignored.
void traceStart(const std::string& logPath, const std::string& webviewData);

// Removes the ".old" file beside the running executable that a self-update left behind; true
// when there is none (any more).
bool removeOldLauncher();

// How often removeOldLauncherLater tries, 250 ms apart: the launcher that was replaced lets its
// file go once it has closed, which may take its shutdown's wait and more.
inline constexpr int kOldLauncherTries = 60;

// removeOldLauncher now, and when the file is still there (its launcher has not ended yet), again
// on a thread of its own every 250 ms for kOldLauncherTries tries, until it is gone or the thread
// is stopped. Returns that thread (none when the first try did it); whatever is left then waits
// for the next start.
std::jthread removeOldLauncherLater();

// The working folder (UTF-8); empty when the system cannot tell.
std::string workingDir();

// An environment variable's value in UTF-8 (Windows: read as UTF-16), or nothing when unset.
std::optional<std::string> environmentValue(const std::string& name);
// Sets it for this process and the programs it starts; false when that failed.
bool setEnvironmentValue(const std::string& name, const std::string& value);

// How long a launcher started with "--after-update" waits for the launcher it replaces to let
// the single-instance guard go before it hands over instead (to a launcher that still runs).
inline constexpr std::chrono::milliseconds kTakeOverWait{10000};

// The arguments a successor of this launch is started with after "--after-update": a launcher
// driven through its standard streams ("--headless --stdio", with its dialogs' answers) hands
// them on, so that its successor answers the same driver on the same streams; a window's
// successor opens a window and gets none.
std::vector<std::string> successorArguments(const CommandLine& options);

// What the start-up hands to the window: the application and everything around it.
struct Launch {
  App* app = nullptr;  // lives until the process ends
  std::string logPath;
  std::unique_ptr<shell::FileLogger> logger;
  shell::WindowOptions window;
  // Shared with the application, which lets the guard go as soon as it closes.
  std::shared_ptr<shell::SingleInstance> instance;
  std::jthread oldLauncherRemoval;  // see removeOldLauncherLater
};

// Steps one to seven of the start: the client folder, the application, "--after-update", the
// ".old" removal, the start trace, the logger, the web view's data folder; then the single
// instance. A later launch hands over there: instance->role() tells, and it then ends with 0.
Launch startLauncher(const CommandLine& options, const std::vector<std::string>& args);

}  // namespace qor::launcher
