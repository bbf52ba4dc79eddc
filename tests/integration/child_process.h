// A program run by a test: its standard output and error go to files, and the test can wait
// for it or kill it at any moment.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qor::testing {

class ChildProcess {
 public:
  // Starts argv[0] (a path) with stdout and stderr written to the given files and `env`
  // ("NAME=value"; a value-less "NAME" removes it) applied over the inherited environment.
  // Throws when the program cannot be started.
  ChildProcess(const std::vector<std::string>& argv, const std::string& stdoutPath,
               const std::string& stderrPath, const std::vector<std::string>& env = {});
  // Kills and reaps a child that is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True while the child has not ended (reaps it when it has).
  bool running();
  // Waits for the end: the exit code, or 128 + the signal number that ended it.
  int wait();
  void kill(int signal);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace qor::testing
