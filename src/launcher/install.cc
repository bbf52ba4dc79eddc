// Installing into a folder without a game client: the launcher places itself there (copying
// itself when the folder is another one), marks the installation as pending and hands over.
#include "launcher/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/path.h"
#include "base/unique_fd.h"
#include "launcher/app.h"
#include "launcher/startup_check.h"
#include "platform/platform.h"

namespace qor::launcher {

Result<std::string> relocateLauncher(const std::string& executable, const std::string& target) {
  if (auto made = makeDirs(target); !made) return fail(made.error());
  const std::string copy = joinPath(target, baseName(executable));
  UniqueFd source(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return fail(Error::fromErrno("open " + executable, errno));
  UniqueFd destination(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!destination) return fail(Error::fromErrno("open " + copy, errno));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(source.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read " + executable, errno));
    }
    if (got == 0) break;
    if (int errnum =
            writeAll(destination.get(), std::string_view(buffer, static_cast<std::size_t>(got)))) {
      return fail(Error::fromErrno("write " + copy, errnum));
    }
  }
  // The copy must be executable whatever the umask, and complete on disk before it is started.
  if (::fchmod(destination.get(), 0755) != 0) return fail(Error::fromErrno("chmod " + copy, errno));
  if (::fsync(destination.get()) != 0) return fail(Error::fromErrno("sync " + copy, errno));
  if (::close(destination.release()) != 0) return fail(Error::fromErrno("close " + copy, errno));
  if (auto marked = markInstall(target); !marked) return fail(marked.error());
  return copy;
}

InstallResult App::installAt(const std::string& target) {
  if (cleanPath(target) == cleanPath(clientDir_)) {
    if (auto marked = markInstall(target); !marked) return {.error = marked.error().message()};
    return {};
  }
  auto executable = platform::executablePath();
  if (!executable) return {.error = executable.error().message()};
  auto copy = relocateLauncher(*executable, target);
  if (!copy) return {.error = copy.error().message()};
  if (auto started = handOver(*copy, target); !started) return {.error = started.error().message()};
  logf("install moved to %s", target);
  return {.moved = true};
}

InstallResult App::Install() {
  auto executable = platform::executablePath();
  return installAt(installTarget(clientDir_, executable ? baseName(*executable) : ""));
}

InstallResult App::ChooseInstallFolder() {
  shell::Shell* s = shell();
  if (!s) return {.error = "window not ready"};
  auto chosen =
      s->chooseFolder(shell::FolderDialog{.title = "Escolha onde instalar o Veyl Online"});
  if (!chosen) return {.error = chosen.error().message()};
  if (chosen->empty()) return {};
  auto executable = platform::executablePath();
  // The copy is started in its folder: a relative choice would no longer lead to it there.
  return installAt(installTarget(absoluteFolder(*chosen), executable ? baseName(*executable) : ""));
}

}  // namespace qor::launcher
