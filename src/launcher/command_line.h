// The launcher's command line.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qor::launcher {

struct CommandLine {
  bool afterUpdate = false;  // "--after-update": a new launcher waits for the old one to go
  bool headless = false;     // "--headless": serve the page over HTTP instead of a window
  bool help = false;         // "--help" or "-h": print the usage, start nothing
  std::string listen = "127.0.0.1:0";
  std::string answer = "Não";  // the headless question dialog's answer
  std::string chooseFolder;    // the headless folder chooser's answer; empty: cancelled
};

inline constexpr const char* kUsage =
    "usage: QorLauncher [--after-update] [--headless [--listen 127.0.0.1:PORT] [--answer TEXT] "
    "[--choose-folder PATH]]\n";
// The Windows launcher runs in its window only: it has no headless mode to offer.
inline constexpr const char* kWindowsUsage = "usage: QorLauncher.exe [--after-update]\n";

// Reads the arguments after the program name. Only the first "--after-update" counts and
// nothing after it is scanned for it. An option the launcher does not know (anything else
// that begins with "-", an option with "=value" glued to it included) fails with its name, so
// that a mistyped command starts no launcher; other arguments are ignored.
[[nodiscard]] Result<CommandLine> parseCommandLine(const std::vector<std::string>& args);

}  // namespace qor::launcher
