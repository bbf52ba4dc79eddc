// Processes and files on Linux: the running executable, free space, starting programs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/format.h"
#include "platform/platform.h"

extern char** environ;

namespace qor::platform {
namespace {

// Waits for a started child in the background so it never lingers as a zombie.
void reapLater(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

Result<std::string> executablePath() {
  std::string path(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length < 0) return fail(Error::fromErrno("readlink /proc/self/exe", errno));
  if (static_cast<std::size_t>(length) == path.size()) {
    return fail(std::string("readlink /proc/self/exe: path too long"));
  }
  path.resize(static_cast<std::size_t>(length));
  return path;
}

Result<std::int64_t> freeDiskBytes(const std::string& folder) {
  if (folder.find('\0') != std::string::npos) return fail(std::string("invalid argument"));
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) {
    return fail(Error::fromErrno("statvfs " + folder, errno));
  }
  return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

Status spawnDetached(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workingDir) {
  std::vector<std::string> argvStorage;
  argvStorage.reserve(args.size() + 1);
  argvStorage.push_back(program);
  argvStorage.insert(argvStorage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argvStorage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal handling and its own process group, so a terminal's
  // Ctrl+C aimed at this launcher does not reach it.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = 0;
  const int result =
      ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) return fail(Error::fromErrno("start " + program, result));
  reapLater(pid);
  return {};
}

void openFolder(const std::string& folder) {
  // xdg-open is looked up on PATH; the folder is passed as one argument, never through a shell.
  const char* argv[] = {"xdg-open", folder.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
    reapLater(pid);
  }
}

}  // namespace qor::platform
