/*
 * Starts a program with posix_spawn, sends its output to two files and lets a test wait for it,
 * poll it or kill it. Both constructors settle the output paths and then call start(); out() and
 * err() read those files back, even while the child runs. running() and wait() share reaped_ and
 * status_: whichever collects the child first stores its status, and the pid is not used after
 * that. The destructor kills and collects a child that still runs.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qor::testing {
namespace {

// Death by a signal maps to 128 plus its number, as shells report it: SIGKILL (9) gives 137, while
// exit(3) gives 3.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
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

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

bool isProxySetting(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.ends_with("_proxy");
}

// The inherited environment without proxy settings, with `changes` applied.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry; ++entry) {
    const std::string variable(*entry);
    const std::string name = nameOf(variable);
    bool replaced = isProxySetting(name);
    for (const std::string& change : changes) replaced = replaced || nameOf(change) == name;
    if (!replaced) out.push_back(variable);
  }
  for (const std::string& change : changes) {
    // A change without '=' only removes: "LANG" drops the inherited LANG and adds nothing, while
    // "LANG=C" replaces it. A proxy setting given in `changes` is kept, because the filter covers
    // inherited entries alone.
    if (change.find('=') != std::string::npos) out.push_back(change);
  }
  return out;
}

// The pointers lead into `texts`, which must outlive them and stay unaltered; the closing null
// ends argv and envp for posix_spawn.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env)
    : files_(std::in_place) {
  stdoutPath_ = files_->file("stdout");
  stderrPath_ = files_->file("stderr");
  start(argv, env);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stdoutPath,
                           const std::string& stderrPath, const std::vector<std::string>& env)
    : stdoutPath_(stdoutPath), stderrPath_(stderrPath) {
  start(argv, env);
}

void ChildProcess::start(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env) {
  std::vector<std::string> arguments = argv;
  std::vector<char*> args = pointersTo(arguments);
  std::vector<std::string> environment = environmentWith(env);
  std::vector<char*> envp = pointersTo(environment);

  SpawnActions actions;
  constexpr int kOutFlags = O_WRONLY | O_CREAT | O_TRUNC;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, stdoutPath_.c_str(), kOutFlags,
                                     0644);
  ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, stderrPath_.c_str(), kOutFlags,
                                     0644);
  // args[0] is taken as a path, with no PATH search. The error comes back as the return value, not
  // in errno.
  const int err = ::posix_spawn(&pid_, args[0], actions.get(), nullptr, args.data(), envp.data());
  if (err != 0) {
    throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(err));
  }
}

ChildProcess::~ChildProcess() {
  if (running()) {
    kill(SIGKILL);
    wait();
  }
}

std::string ChildProcess::out() const { return readBytes(stdoutPath_); }
std::string ChildProcess::err() const { return readBytes(stderrPath_); }

bool ChildProcess::running() {
  if (reaped_) return false;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_) {
    reaped_ = true;
    status_ = status;
    return false;
  }
  // Zero means the child has not ended yet; an error from waitpid counts as not running.
  return got == 0;
}

// Repeated calls return the stored status. A waitpid interrupted by a signal (EINTR) goes round
// again.
int ChildProcess::wait() {
  while (!reaped_) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, 0);
    if (got == pid_) {
      reaped_ = true;
      status_ = status;
    } else if (got < 0 && errno != EINTR) {
      throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
  }
  return exitCodeOf(status_);
}

Finished ChildProcess::finish() {
  const int exitCode = wait();
  return {out(), err(), exitCode};
}

void ChildProcess::kill(int signal) {
  // Once collected, the pid may belong to another process, so no signal goes out.
  if (!reaped_) ::kill(pid_, signal);
}

bool ChildProcess::waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    // The child may have met the condition just before it ended, so ready() is asked once more.
    if (!running()) return ready();
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Finished runTool(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  return ChildProcess(argv, env).finish();
}

std::string lastLine(const std::string& text) {
  std::string trimmed = text;
  if (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  // "one\ntwo\n" gives "two". With no newline left, rfind gives npos and npos + 1 wraps to 0, so
  // the whole text is returned.
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

}  // namespace qor::testing
