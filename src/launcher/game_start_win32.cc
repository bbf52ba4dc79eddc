#include "launcher/game_start.h"

namespace qor::launcher {

// Windows starts the game through its shell, asking for administrator rights as the game
// needs; the failure's text is the platform's table of Windows errors.
Result<platform::WaitFunction> startGame(const std::string& executable, const std::string& argument,
                                         const std::string& workingDir, const LinuxRunner&) {
  return platform::shellStart(executable, {argument}, workingDir,
                              platform::Elevation::kAsAdministrator);
}

}  // namespace qor::launcher
