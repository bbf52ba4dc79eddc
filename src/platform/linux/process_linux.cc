// Processes and files on Linux: the running executable, free space, starting programs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/format.h"
#include "platform/platform.h"

extern char** environ;

namespace qor::platform {
namespace {

// Waits for a started child in the background so it never lingers as a zombie.
void reapLater(pid_t pid) {
  // The thread gets its own copy of the pid, because it is detached and can outlive the caller. An
  // interrupted waitpid is tried again; any other result ends the thread.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

Result<std::string> executablePath() {
  std::string path(4096, '\0');
  // readlink adds no terminator and cuts a long target without reporting it, so a completely
  // filled buffer counts as cut off: 4,095 bytes pass, 4,096 are refused.
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length < 0) return fail(Error::fromErrno("readlink /proc/self/exe", errno));
  if (static_cast<std::size_t>(length) == path.size()) {
    return fail(std::string("readlink /proc/self/exe: path too long"));
  }
  path.resize(static_cast<std::size_t>(length));
  return path;
}

Result<std::int64_t> freeDiskBytes(const std::string& folder) {
  // c_str() would end at an embedded NUL, and the answer would be for a different, shorter path.
  if (folder.find('\0') != std::string::npos) return fail(std::string("invalid argument"));
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) {
    return fail(Error::fromErrno("statvfs " + folder, errno));
  }
  // f_bavail is counted in units of f_frsize: 1,000 blocks of 4,096 bytes give 4,096,000. Both are
  // converted first so that the product is computed in 64 bits.
  return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

namespace {

// posix_spawn's arguments, owned for the duration of the call.
class SpawnRequest {
 public:
  SpawnRequest(const std::string& program, const std::vector<std::string>& args,
               const std::string& workingDir,
               const std::vector<std::pair<std::string, std::string>>& extraEnv) {
    strings_.push_back(program);
    strings_.insert(strings_.end(), args.begin(), args.end());
    // argv_ points into strings_, so the pointers are taken only once strings_ is complete;
    // growing it afterwards could move the text and leave them dangling. The same holds for envp_
    // and environment_.
    for (std::string& arg : strings_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);

    // extraEnv wins over an inherited variable of the same name: with LANG=C given, an inherited
    // LANG=de is skipped below, so the child sees one LANG.
    for (const auto& [name, value] : extraEnv) environment_.push_back(name + "=" + value);
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view variable(*entry);
      const auto equals = variable.find('=');
      const bool overridden = std::any_of(extraEnv.begin(), extraEnv.end(), [&](const auto& e) {
        return variable.substr(0, equals) == e.first;
      });
      if (!overridden) environment_.emplace_back(variable);
    }
    for (std::string& entry : environment_) envp_.push_back(entry.data());
    envp_.push_back(nullptr);

    posix_spawn_file_actions_init(&actions_);
    if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions_, workingDir.c_str());
    posix_spawnattr_init(&attributes_);
    // The child starts with no blocked signals and in its own process group, so a terminal's
    // Ctrl+C aimed at the launcher does not reach it.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setpgroup(&attributes_, 0);
    // Without these flags posix_spawn ignores the mask and the group set above. Group 0 makes the
    // child's own pid its group id.
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnRequest() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  // A copy's pointers would still lead into the original's strings, and both destructors would
  // destroy the same spawn objects.
  SpawnRequest(const SpawnRequest&) = delete;
  SpawnRequest& operator=(const SpawnRequest&) = delete;

  Result<pid_t> spawn(const std::string& program) {
    pid_t pid = 0;
    const bool search = program.find('/') == std::string::npos;
    const int result = search ? ::posix_spawnp(&pid, program.c_str(), &actions_, &attributes_,
                                               argv_.data(), envp_.data())
                              : ::posix_spawn(&pid, program.c_str(), &actions_, &attributes_,
                                              argv_.data(), envp_.data());
    // posix_spawn returns the error number itself instead of reporting it through errno.
    if (result != 0) return fail(Error::fromErrno("start " + program, result));
    return pid;
  }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> argv_;
  std::vector<std::string> environment_;
  std::vector<char*> envp_;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

}  // namespace

Result<WaitFunction> startProcess(
    const std::string& program, const std::vector<std::string>& args, const std::string& workingDir,
    const std::vector<std::pair<std::string, std::string>>& extraEnv) {
  SpawnRequest request(program, args, workingDir, extraEnv);
  auto pid = request.spawn(program);
  if (!pid) return fail(pid.error());
  // Only the pid is captured, since request is gone once this function returns. Exit code 3 comes
  // back as 3, a child killed by signal 9 as 128 + 9 = 137; -1 means waitpid failed, as it does
  // once the child has been reaped.
  return WaitFunction([pid = *pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  });
}

Status spawnDetached(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workingDir) {
  SpawnRequest request(program, args, workingDir, {});
  auto pid = request.spawn(program);
  if (!pid) return fail(pid.error());
  reapLater(*pid);
  return {};
}

void openFolder(const std::string& folder) {
  // xdg-open is looked up on PATH; the folder is passed as one argument, never through a shell.
  (void)spawnDetached("xdg-open", {folder}, "");
}

}  // namespace qor::platform
