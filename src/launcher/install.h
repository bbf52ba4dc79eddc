// The launcher's own relocation into an installation folder.
#pragma once

#include <string>

#include "base/error.h"

namespace qor::launcher {

// Copies `executable` into `target` (created as needed; an existing file of that name is
// replaced) and writes the install marker there. Returns the copy's path.
[[nodiscard]] Result<std::string> relocateLauncher(const std::string& executable,
                                                   const std::string& target);

}  // namespace qor::launcher
