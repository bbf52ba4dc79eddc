/*
 * Checks that failureCode finds an error's kind through the context that errorf wraps around it
 * with %w, before or after the kind, and turns it into a short code.
 */
#include "patcher/errors.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace qor::patcher {
namespace {

TEST(FailureCode, ClassifiesThroughWrapping) {
  struct Case {
    Error err;
    const char* code;
  };
  const Case cases[] = {
      {errorf("%w: %v", ErrServerUnreachable, Error("manifest: 503")), "offline"},
      {ErrNotEnoughDisk, "disk"},
      {errorf("/c/Veyl.exe: %w (%v)", ErrFileInUse, Error("busy")), "locked"},
      {errorf("%w: %v", ErrNoWritePermission, Error("denied")), "permission"},
      {errorf("a.pak: %w", ErrChecksumMismatch), "checksum"},
      {errorf("a.pak: %w", ErrFileBeingUpdated), "busy"},
      {Error("patcher: checksum mismatch"), "other"},  // the same text is not the kind
      {kCanceled, "other"},
  };
  // The cases have no names, so the message tells which row failed.
  for (const Case& c : cases) EXPECT_STREQ(failureCode(c.err), c.code) << c.err.message();
}

}  // namespace
}  // namespace qor::patcher
