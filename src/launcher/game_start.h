// Starting the game executable. On Linux a native program or script directly, a Windows
// program through the configured runner (umu-run with a Proton build, else Wine); on Windows
// through the system's shell (game_start_posix.cc, game_start_win32.cc).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "launcher/records.h"
#include "platform/platform.h"

namespace qor::launcher {

enum class ExecutableKind { Native, Windows };

// "MZ" at the start marks a Windows program; anything else (ELF, "#!") is started directly.
ExecutableKind executableKind(const std::string& path);

// The command that runs `executable` with `argument`: program, arguments and environment.
struct GameCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};
GameCommand gameCommand(const std::string& executable, const std::string& argument,
                        ExecutableKind kind, const LinuxRunner& runner);

// Starts the game with `argument` as its one argument in `workingDir`. On Linux never with more
// rights than the launcher, failing with launchErrorText below; on Windows with administrator
// rights (the user is asked), failing with platform::launchErrorText of the Windows error.
// `runner` counts on Linux only.
[[nodiscard]] Result<platform::WaitFunction> startGame(const std::string& executable,
                                                       const std::string& argument,
                                                       const std::string& workingDir,
                                                       const LinuxRunner& runner);

// The user's text for a failed start on Linux: not found, access denied, or the error's number.
std::string launchErrorText(int errnum, const std::string& fileName);

}  // namespace qor::launcher
