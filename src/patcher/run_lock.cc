#include "patcher/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/path.h"

namespace qor::patcher {

Result<RunLock> RunLock::acquire(const std::string& stateFolder, std::stop_token stop,
                                 const std::function<void()>& onWait) {
  if (!makeDirs(stateFolder)) return RunLock(UniqueFd());
  const std::string path = joinPath(stateFolder, "patch.lock");
  // Every open makes its own open file description, so threads of one process exclude each
  // other exactly like separate processes do.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return RunLock(UniqueFd());
  bool waited = false;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return RunLock(UniqueFd());
    if (!waited && onWait) onWait();
    waited = true;
    if (stop.stop_requested()) return fail(kCanceled);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return RunLock(std::move(fd));
}

}  // namespace qor::patcher
