// Starting the game executable on Linux: a native program or script directly, a Windows
// program through the configured runner (umu-run with a Proton build, else Wine).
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

// Starts the game with `argument` as its one argument in `workingDir`, never with more rights
// than the launcher. Fails with launchErrorText of the system's error.
[[nodiscard]] Result<platform::WaitFunction> startGame(const std::string& executable,
                                                       const std::string& argument,
                                                       const std::string& workingDir,
                                                       const LinuxRunner& runner);

// The user's text for a failed start: not found, access denied, or the error's number.
std::string launchErrorText(int errnum, const std::string& fileName);

}  // namespace qor::launcher
