// The launcher's self-replacement where a running program's file can be replaced by a rename
// (Linux): the old file gets a second name, then the new one takes the first name in one step.
// A Windows build needs the two-rename form only: there a running program can be moved aside
// but not replaced.
#include <cerrno>

#include "base/file_io.h"
#include "base/format.h"
#include "patcher/errors.h"
#include "patcher/file_ops.h"
#include "patcher/update.h"

namespace qor::patcher {
namespace {

// Whether a failed link means the file system has no hard links (FAT and exFAT say EPERM).
bool noHardLinks(const Error& err) {
  const auto errnum = sysErrno(err);
  return errnum && (*errnum == EPERM || *errnum == EOPNOTSUPP || *errnum == EMLINK);
}

// The old executable aside, then the new one in: for a moment the launcher's name is free.
Status swapByRenames(const std::string& exe, const std::string& newExe, const std::string& old) {
  if (auto moved = fileOps().renameExecutable(exe, old); !moved) {
    return fail(errorf("%w: %v", ErrFileInUse, moved.error()));
  }
  if (auto placed = fileOps().renameExecutable(newExe, exe); !placed) {
    (void)fileOps().renameExecutable(old, exe);
    return fail(errorf("%w: %v", ErrFileInUse, placed.error()));
  }
  return {};
}

}  // namespace

Status SwapExecutable(const std::string& exe, const std::string& newExe) {
  const std::string old = exe + ".old";
  (void)removeFile(old);
  if (auto linked = fileOps().link(exe, old); !linked) {
    if (noHardLinks(linked.error())) return swapByRenames(exe, newExe, old);
    return fail(errorf("%w: %v", ErrFileInUse, linked.error()));
  }
  if (auto placed = fileOps().renameExecutable(newExe, exe); !placed) {
    // `exe` never moved; its second name goes again, as after a failed swap by renames.
    (void)removeFile(old);
    return fail(errorf("%w: %v", ErrFileInUse, placed.error()));
  }
  return {};
}

}  // namespace qor::patcher
