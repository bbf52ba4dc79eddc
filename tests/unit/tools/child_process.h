// Runs a tool as a child process with its stdout and stderr captured in files, so that a test
// can read them while the child still runs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "support/temp_dir.h"

extern char** environ;

namespace qor::testing {

struct Finished {
  std::string out;
  std::string err;
  int exitCode = -1;  // -1 when it ended by a signal
};

class ChildProcess {
 public:
  // Starts `argv` with the test's environment, less proxy settings (every test server is on
  // loopback), plus `extraEnv` ("NAME=value").
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env = environment(extraEnv);
    std::vector<std::string> argCopy = argv;
    std::vector<char*> args = pointers(argCopy);
    std::vector<char*> envp = pointers(env);
    const UniqueFd out(::open(outPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const UniqueFd err(::open(errPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out || !err) throw std::runtime_error("cannot open the child's output files");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, err.get(), STDERR_FILENO);
    const int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + argv.front());
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      reap(0);
    }
  }

  void signal(int sig) {
    if (!status_) ::kill(pid_, sig);
  }

  std::string out() const { return readBytes(outPath()); }
  std::string err() const { return readBytes(errPath()); }

  // Polls `ready` until it holds; false when the child ended first or a minute passed.
  bool waitFor(const std::function<bool()>& ready) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!ready()) {
      if (reap(WNOHANG)) return ready();
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  Finished wait() {
    reap(0);
    return {out(), err(), WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1};
  }

 private:
  // Collects the child's status once it has ended; true when it has.
  bool reap(int flags) {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, flags) != pid_) return false;
    status_ = status;
    return true;
  }

  static std::vector<std::string> environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.ends_with("_proxy")) continue;
      env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  static std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
  }

  std::string outPath() const { return files_.file("stdout"); }
  std::string errPath() const { return files_.file("stderr"); }

  TempDir files_;
  pid_t pid_ = -1;
  std::optional<int> status_;  // set once the child has been reaped
};

// Runs `argv` to its end.
inline Finished runTool(const std::vector<std::string>& argv,
                        const std::vector<std::string>& extraEnv = {}) {
  return ChildProcess(argv, extraEnv).wait();
}

// The last line of `text` (a trailing newline ignored).
inline std::string lastLine(const std::string& text) {
  std::string trimmed = text;
  if (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

}  // namespace qor::testing
