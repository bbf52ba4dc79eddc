/*
 * Holds the engine's shared failure values and turns a failure into the short code shown for it.
 * Callers wrap these values with context, and the lookup still recognises the one inside.
 */
#include "patcher/errors.h"

namespace qor::patcher {

const Error ErrServerUnreachable("patcher: update server unreachable");
const Error ErrNotEnoughDisk("patcher: not enough disk space");
const Error ErrFileInUse("patcher: file in use");
const Error ErrNoWritePermission("patcher: no write permission");
const Error ErrChecksumMismatch("patcher: checksum mismatch");
const Error ErrFileBeingUpdated("patcher: file being updated on the server");
const Error ErrUntrusted("patcher: manifest not signed by the release key");

}  // namespace qor::patcher

namespace qor::patcher {

// The tests run in order and the first match wins. A failure wrapping ErrChecksumMismatch gives
// "checksum", while one matching none gives "other".
const char* failureCode(const Error& err) {
  if (is(err, ErrServerUnreachable)) return "offline";
  if (is(err, ErrNotEnoughDisk)) return "disk";
  if (is(err, ErrFileInUse)) return "locked";
  if (is(err, ErrNoWritePermission)) return "permission";
  if (is(err, ErrChecksumMismatch)) return "checksum";
  if (is(err, ErrFileBeingUpdated)) return "busy";
  if (is(err, ErrUntrusted)) return "untrusted";
  return "other";
}

}  // namespace qor::patcher
