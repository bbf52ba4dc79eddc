// The launcher's start, up to the window: what both systems' entries (main_linux.cc,
// main_windows.cc) do in the same order, before each runs its own window shell.
#pragma once

#include <memory>
#include <optional>
#include <string>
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

// Removes the ".old" file beside the running executable that a self-update left behind; a
// missing file, or one that cannot be removed, is left to the next start.
void removeOldLauncher();

// The working folder (UTF-8); empty when the system cannot tell.
std::string workingDir();

// An environment variable's value in UTF-8 (Windows: read as UTF-16), or nothing when unset.
std::optional<std::string> environmentValue(const std::string& name);
// Sets it for this process and the programs it starts; false when that failed.
bool setEnvironmentValue(const std::string& name, const std::string& value);

// What the start-up hands to the window: the application and everything around it.
struct Launch {
  App* app = nullptr;  // lives until the process ends
  std::string logPath;
  std::unique_ptr<shell::FileLogger> logger;
  shell::WindowOptions window;
  std::optional<shell::SingleInstance> instance;
};

// Steps one to seven of the start: the client folder, the application, "--after-update", the
// ".old" removal, the start trace, the logger, the web view's data folder; then the single
// instance. A later launch hands over there: instance->role() tells, and it then ends with 0.
Launch startLauncher(const CommandLine& options, const std::vector<std::string>& args);

}  // namespace qor::launcher
