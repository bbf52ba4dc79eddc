// How the Windows game client runs on Linux: umu-run with a Proton build and a Wine prefix, or
// plain Wine. The choice lives in the launcher's state folder, never in the client's files.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "launcher/records.h"

namespace qor::launcher {

// "<state folder>/runner.json"; an empty runner when it is missing or unusable.
LinuxRunner loadRunner(const std::string& stateFolder);
[[nodiscard]] qor::Status saveRunner(const std::string& stateFolder, const LinuxRunner& runner);

// The Proton builds under the usual Steam folders of `home` and the system's, sorted: every
// folder holding an executable named "proton".
std::vector<std::string> protonInstallations(const std::string& home);

}  // namespace qor::launcher
