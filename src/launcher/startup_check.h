// The install marker and the choice of an installation folder.
#pragma once

#include <string>

#include "base/error.h"

namespace qor::launcher {

inline constexpr std::int64_t kMinimumFreeBytes = 1ll << 30;
inline constexpr const char* kInstallSubfolder = "Qor Veyl";

// Writes the empty marker "userdata/install.pending" in `clientDir`, creating "userdata".
[[nodiscard]] qor::Status markInstall(const std::string& clientDir);
// Whether the marker exists (any entry of that name).
bool installPending(const std::string& clientDir);
// Deletes the marker; failures are ignored.
void clearInstall(const std::string& clientDir);

// `folder` itself when it holds the install marker (an installation chose it and resumes
// there) or nothing but the launcher's own files ("qorlauncher…", the running executable's own
// name, "userdata"), else its subfolder "Qor Veyl". A folder that cannot be listed is its own
// target.
std::string installTarget(const std::string& folder, const std::string& ownExecutableName);

}  // namespace qor::launcher
