#include "patcher/errors.h"

namespace qor::patcher {

const Error ErrServerUnreachable("patcher: update server unreachable");
const Error ErrNotEnoughDisk("patcher: not enough disk space");
const Error ErrFileInUse("patcher: file in use");
const Error ErrNoWritePermission("patcher: no write permission");
const Error ErrChecksumMismatch("patcher: checksum mismatch");
const Error ErrFileBeingUpdated("patcher: file being updated on the server");

}  // namespace qor::patcher
