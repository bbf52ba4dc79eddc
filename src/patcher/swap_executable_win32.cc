// The launcher's self-replacement on Windows, where a running program's file cannot be replaced
// or removed but can be renamed: the running exe moves aside to "<exe>.old", then the new file
// takes its name. The ".old" goes at the launcher's next start, once nothing runs from it.
#include "base/file_io.h"
#include "base/format.h"
#include "patcher/errors.h"
#include "patcher/file_ops.h"
#include "patcher/update.h"

namespace qor::patcher {

Status SwapExecutable(const std::string& exe, const std::string& newExe) {
  const std::string old = exe + ".old";
  // The last update's, left when its start could not remove it; should it still be running,
  // the rename below cannot replace it and the swap fails as in use.
  (void)removeFile(old);
  if (auto moved = fileOps().renameExecutable(exe, old); !moved) {
    return fail(errorf("%w: %v", ErrFileInUse, moved.error()));
  }
  if (auto placed = fileOps().renameExecutable(newExe, exe); !placed) {
    // The launcher's name must not stay free: the old file goes back.
    (void)fileOps().renameExecutable(old, exe);
    return fail(errorf("%w: %v", ErrFileInUse, placed.error()));
  }
  return {};
}

}  // namespace qor::patcher
