/*
 * Starts a program with posix_spawn and follows it until waitpid has collected its end. Whichever
 * of running() and wait() collects it first stores the raw status and sets reaped_, and later
 * calls answer from those two fields. The destructor relies on this: running() tells it whether
 * there is still a child to kill and wait for.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qor::testing {
namespace {

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137, as a shell reports it.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// posix_spawn's file actions, released on every path.
class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The inherited environment with `changes` applied.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> out;
  // Without a '=', find gives npos and substr keeps the whole text, so a bare "NAME" is its own
  // name.
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** entry = environ; *entry; ++entry) {
    const std::string variable(*entry);
    bool replaced = false;
    for (const std::string& change : changes)
      replaced = replaced || nameOf(change) == nameOf(variable);
    if (!replaced) out.push_back(variable);
  }
  for (const std::string& change : changes) {
    // A bare "NAME" has done its work above by keeping the inherited entry out.
    if (change.find('=') != std::string::npos) out.push_back(change);
  }
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stdoutPath,
                           const std::string& stderrPath, const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  SpawnActions actions;
  constexpr int kOutFlags = O_WRONLY | O_CREAT | O_TRUNC;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, stdoutPath.c_str(), kOutFlags,
                                     0644);
  ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, stderrPath.c_str(), kOutFlags,
                                     0644);
  // envp holds pointers into these strings, so they must stay alive and unchanged until
  // posix_spawn returns.
  std::vector<std::string> environment = environmentWith(env);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The error number is the return value, not errno; args[0] is used as a path, without a PATH
  // search.
  const int err = ::posix_spawn(&pid_, args[0], actions.get(), nullptr, args.data(), envp.data());
  if (err != 0) {
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(err));
  }
}

ChildProcess::~ChildProcess() {
  if (running()) {
    kill(SIGKILL);
    wait();
  }
}

bool ChildProcess::running() {
  if (reaped_) return false;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_) {
    reaped_ = true;
    status_ = status;
    return false;
  }
  // With WNOHANG, 0 means the child has not ended; a failed waitpid (-1) counts as not running.
  return got == 0;
}

int ChildProcess::wait() {
  while (!reaped_) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, 0);
    if (got == pid_) {
      reaped_ = true;
      // An interrupted waitpid (EINTR) leaves reaped_ false, and the loop waits again.
      status_ = status;
    } else if (got < 0 && errno != EINTR) {
      throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
  }
  return exitCodeOf(status_);
}

void ChildProcess::kill(int signal) {
  // Once reaped, the pid may belong to another process, which must not get the signal.
  if (!reaped_) ::kill(pid_, signal);
}

}  // namespace qor::testing
