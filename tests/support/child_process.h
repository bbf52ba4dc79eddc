// A program run by a test: its standard output and error go to files that the test can read
// while it runs, and the test can wait for it, signal it or kill it at any moment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qor::testing {

// How a program ended and what it wrote.
struct Finished {
  std::string out;
  std::string err;
  int exitCode = -1;  // the exit code, or 128 + the number of the signal that ended it
};

class ChildProcess {
 public:
  // Starts argv[0] (a path) with stdin from /dev/null and stdout and stderr written to files of
  // its own. `env` ("NAME=value"; a value-less "NAME" removes it) is applied over the inherited
  // environment, less its proxy settings: every server a test talks to is on loopback.
  // Throws when the program cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& env = {});
  // The same, with stdout and stderr written to the given files (created or truncated), which
  // outlive the child.
  ChildProcess(const std::vector<std::string>& argv, const std::string& stdoutPath,
               const std::string& stderrPath, const std::vector<std::string>& env = {});
  // Kills and reaps a child that is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // What the child has written so far.
  std::string out() const;
  std::string err() const;

  // True while the child has not ended (reaps it when it has).
  bool running();
  // Waits for the end: the exit code, or 128 + the number of the signal that ended it.
  int wait();
  // Waits for the end; the exit code with everything the child wrote.
  Finished finish();
  // Sends `signal` unless the child has been reaped.
  void kill(int signal);
  // Polls `ready` until it holds; false when the child ended first or `limit` passed.
  bool waitFor(const std::function<bool()>& ready,
               std::chrono::milliseconds limit = std::chrono::minutes(1));

 private:
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env);

  std::optional<TempDir> files_;  // holds the output files when the test named none
  std::string stdoutPath_;
  std::string stderrPath_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs `argv` to its end (see ChildProcess for `env`).
Finished runTool(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// The last line of `text` (a trailing newline ignored).
std::string lastLine(const std::string& text);

}  // namespace qor::testing
