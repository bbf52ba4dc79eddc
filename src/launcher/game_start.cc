/*
 * Decides how a game executable is run and words a failed start. The kind read from the file's
 * first two bytes selects either a direct command or one through a runner, which takes the
 * executable as its first argument and the game's argument as its second.
 */
#include "launcher/game_start.h"

#include <cerrno>

#include "base/file_io.h"
#include "base/format.h"
#include "base/path.h"

namespace qor::launcher {

ExecutableKind executableKind(const std::string& path) {
  auto file = File::open(path, OpenMode::kRead);
  char magic[2] = {};
  // A file that cannot be opened counts as native, so the start itself then fails and supplies the
  // error to show.
  if (!file) return ExecutableKind::Native;
  auto got = file->read(magic, sizeof magic);
  if (got && *got == 2 && magic[0] == 'M' && magic[1] == 'Z') return ExecutableKind::Windows;
  return ExecutableKind::Native;
}

GameCommand gameCommand(const std::string& executable, const std::string& argument,
                        ExecutableKind kind, const LinuxRunner& runner) {
  if (kind == ExecutableKind::Native) return {executable, {argument}, {}};
  GameCommand command;
  if (!runner.prefix.empty()) command.env.emplace_back("WINEPREFIX", runner.prefix);
  if (!runner.umuRun.empty()) {
    command.program = runner.umuRun;
    if (!runner.protonPath.empty()) command.env.emplace_back("PROTONPATH", runner.protonPath);
    // umu-run wants a game id; "umu-default" applies no per-game fixes.
    command.env.emplace_back("GAMEID", "umu-default");
  } else {
    // Without umu-run the Proton path goes unused; the prefix set above still applies.
    command.program = "wine";
  }
  command.args = {executable, argument};
  return command;
}

std::string launchErrorText(int errnum, const std::string& fileName) {
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
      return fileName + " não encontrado.";
    case EACCES:
    case EPERM:
      return "Acesso negado. Verifique o antivírus e as permissões da pasta do jogo.";
    default:
      return format("erro do sistema %d", errnum);
  }
}

}  // namespace qor::launcher
