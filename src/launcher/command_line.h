// The launcher's command line.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qor::launcher {

struct CommandLine {
  bool afterUpdate = false;  // "--after-update": a new launcher waits for the old one to go
  bool headless = false;     // "--headless": no window; the bridge over HTTP, or with --stdio...
  bool stdio = false;        // "--stdio": ...as JSON lines on standard input and output
  bool help = false;         // "--help" or "-h": print the usage, start nothing
  std::string listen = "127.0.0.1:0";
  std::string answer = "Não";  // the headless question dialog's answer
  std::string chooseFolder;    // the headless folder chooser's answer; empty: cancelled
};

inline constexpr const char* kUsage =
    "usage: QorLauncher [--after-update] [--headless [--listen 127.0.0.1:PORT | --stdio] "
    "[--answer TEXT] [--choose-folder PATH]]\n";
// The Windows launcher runs in its window, or headless with its bridge on standard input and
// output only: it serves nothing over HTTP.
inline constexpr const char* kWindowsUsage =
    "usage: QorLauncher.exe [--after-update] [--headless --stdio [--answer TEXT] "
    "[--choose-folder PATH]]\n";

// Reads the arguments after the program name. Only the first "--after-update" counts and
// nothing after it is scanned for it. An option the launcher does not know (anything else
// that begins with "-", an option with "=value" glued to it included) fails with its name, so
// that a mistyped command starts no launcher; other arguments are ignored. "--stdio" and
// "--listen" go with "--headless" only, and not with each other.
[[nodiscard]] Result<CommandLine> parseCommandLine(const std::vector<std::string>& args);

}  // namespace qor::launcher
