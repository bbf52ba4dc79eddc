// One update run at a time per client folder, across threads and processes: two runs at once
// would write the same partial and state files.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/file_io.h"

namespace qor::patcher {

// An exclusive lock (advisory on Linux) on "<state folder>/patch.lock", held while the object
// lives.
class RunLock {
 public:
  // Takes the lock, waiting for another run to finish first; `onWait` is called once when it
  // has to wait. Fails with kCanceled when `stop` is requested while waiting. When the lock file
  // cannot be created at all, the run goes ahead unguarded (the state folder is then unusable
  // and nothing is shared through it).
  [[nodiscard]] static Result<RunLock> acquire(const std::string& stateFolder, std::stop_token stop,
                                               const std::function<void()>& onWait);

  bool held() const { return file_.valid(); }

 private:
  explicit RunLock(qor::File file) : file_(std::move(file)) {}
  qor::File file_;  // closing it releases the lock
};

}  // namespace qor::patcher
