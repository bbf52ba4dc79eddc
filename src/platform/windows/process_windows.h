// What the ways of starting a program on Windows share.
#pragma once

#include "platform/platform.h"
#include "base/unique_handle.h"

namespace qor::platform::windows {

// The wait function for a started process, owning its handle (null: returns 0 at once): it
// waits without a time limit and gives the exit code, -1 when the wait itself fails. The handle
// is closed when the last copy of the function goes, whether or not anyone waited.
WaitFunction waitForProcess(win32::UniqueHandle process);

}  // namespace qor::platform::windows
