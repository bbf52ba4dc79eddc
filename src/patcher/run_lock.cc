#include "patcher/run_lock.h"

#include <chrono>
#include <thread>

#include "base/path.h"

namespace qor::patcher {

Result<RunLock> RunLock::acquire(const std::string& stateFolder, std::stop_token stop,
                                 const std::function<void()>& onWait) {
  if (!makeDirs(stateFolder)) return RunLock(qor::File());
  const std::string path = joinPath(stateFolder, "patch.lock");
  // Every open makes its own lock holder (an open file description, a Windows handle), so threads
  // of one process exclude each other exactly like separate processes do.
  auto opened = qor::File::open(path, OpenMode::kReadWrite);
  if (!opened) return RunLock(qor::File());
  qor::File file = std::move(*opened);
  bool waited = false;
  for (;;) {
    auto taken = file.tryLock();
    if (!taken) return RunLock(qor::File());
    if (*taken) break;
    if (!waited && onWait) onWait();
    waited = true;
    if (stop.stop_requested()) return fail(kCanceled);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return RunLock(std::move(file));
}

}  // namespace qor::patcher
