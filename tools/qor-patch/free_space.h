// Free space on the volume of a folder, as the free-space check of an update run wants it.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace qor::patch_tool {

// Bytes that an unprivileged user may still write on the volume holding `folder`
// (statvfs: f_bavail * f_frsize). Fails with the system's error, e.g. when `folder` is missing.
[[nodiscard]] Result<std::int64_t> availableBytes(const std::string& folder);

}  // namespace qor::patch_tool
