#include "launcher/game_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/path.h"
#include "base/unique_fd.h"

namespace qor::launcher {

ExecutableKind executableKind(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char magic[2] = {};
  if (fd && ::read(fd.get(), magic, sizeof magic) == 2 && magic[0] == 'M' && magic[1] == 'Z') {
    return ExecutableKind::Windows;
  }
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
    command.program = "wine";
  }
  command.args = {executable, argument};
  return command;
}

Result<platform::WaitFunction> startGame(const std::string& executable, const std::string& argument,
                                         const std::string& workingDir, const LinuxRunner& runner) {
  const GameCommand command = gameCommand(executable, argument, executableKind(executable), runner);
  auto started = platform::startProcess(command.program, command.args, workingDir, command.env);
  if (!started) {
    const int errnum = sysErrno(started.error()).value_or(0);
    return fail(launchErrorText(errnum, baseName(command.program)));
  }
  return started;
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
