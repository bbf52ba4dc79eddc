/*
 * Builds the command from the executable's kind, starts it and turns a failed start into the
 * user's text.
 */
#include "base/path.h"
#include "launcher/game_start.h"

namespace qor::launcher {

Result<platform::WaitFunction> startGame(const std::string& executable, const std::string& argument,
                                         const std::string& workingDir, const LinuxRunner& runner) {
  const GameCommand command = gameCommand(executable, argument, executableKind(executable), runner);
  auto started = platform::startProcess(command.program, command.args, workingDir, command.env);
  if (!started) {
    const int errnum = sysErrno(started.error()).value_or(0);
    // Names the program that was started: when Wine is missing the text reads "wine não
    // encontrado.", without the game's name.
    return fail(launchErrorText(errnum, baseName(command.program)));
  }
  return started;
}

}  // namespace qor::launcher
