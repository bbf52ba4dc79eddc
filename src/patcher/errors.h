// The update engine's failure kinds. Every failure the engine reports is one of these, wraps
// one of them, or is an unclassified failure (transport, full disk, cancellation, ...).
#pragma once

#include "base/error.h"

namespace qor::patcher {

extern const Error ErrServerUnreachable;  // the manifest could not be obtained
extern const Error ErrNotEnoughDisk;      // the volume lacks room for the download
extern const Error ErrFileInUse;          // a destination could not be replaced
extern const Error ErrNoWritePermission;  // the client folder refuses writes
extern const Error ErrChecksumMismatch;   // a downloaded file has the wrong length or digest
extern const Error ErrFileBeingUpdated;   // the service is publishing that file right now
extern const Error ErrUntrusted;  // the manifest's signature is missing or not the release key's

}  // namespace qor::patcher

namespace qor::patcher {

// The short code of a failed update, as the page and qor-patch report it: "offline", "disk",
// "locked", "permission", "checksum", "busy", "untrusted", or "other" for anything unclassified.
const char* failureCode(const Error& err);

}  // namespace qor::patcher
