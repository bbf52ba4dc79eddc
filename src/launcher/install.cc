// Installing into a folder without a game client: the launcher places itself there (copying
// itself when the folder is another one), marks the installation as pending and hands over.
#include "launcher/install.h"

#include "base/file.h"
#include "base/file_io.h"
#include "base/path.h"
#include "launcher/app.h"
#include "launcher/startup_check.h"
#include "platform/platform.h"

namespace qor::launcher {

Result<std::string> relocateLauncher(const std::string& executable, const std::string& target) {
  if (auto made = makeDirs(target); !made) return fail(made.error());
  const std::string copy = joinPath(target, baseName(executable));
  auto source = File::open(executable, OpenMode::kRead);
  if (!source) return fail(source.error());
  auto destination = File::open(copy, OpenMode::kReadWrite, 0755);
  if (!destination) return fail(destination.error());
  if (auto cut = destination->truncate(0); !cut) return fail(cut.error());
  std::string buffer(1 << 16, '\0');
  for (;;) {
    auto got = source->read(buffer.data(), buffer.size());
    if (!got) return fail(got.error());
    if (*got == 0) break;
    if (auto written = destination->write(std::string_view(buffer.data(), *got)); !written) {
      return fail(written.error());
    }
  }
  // The copy must be executable whatever the umask, and complete on disk before it is started.
  if (auto settled = destination->setPermissions(0755); !settled) return fail(settled.error());
  if (auto flushed = destination->flush(); !flushed) return fail(flushed.error());
  if (auto closed = destination->close(); !closed) return fail(closed.error());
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
