// The names the engine and the launcher write in a client folder for their own use, and the
// check that a manifest leaves them, and each of its own files, to one download.
#pragma once

#include <string_view>

#include "base/error.h"
#include "patcher/manifest.h"

namespace qor::patcher {

// The client folder's state folder, at its top level.
inline constexpr std::string_view kStateFolderName = "userdata";

// Whether manifest path `p` names, lies inside, or holds one of the working names: the state
// folder "userdata" (the index, the cached manifest, the run lock, the install marker and their
// temporary files), "<exeName>.new" and "<exeName>.old" beside the launcher, and at any depth a
// name ending in ".qorpart" (a partial download) or beginning with ".qorwrite-" (a
// writability probe).
bool isWorkingName(std::string_view p, std::string_view exeName);

// Refuses, before anything is downloaded, a manifest whose files would share a partial file or
// overwrite the engine's own: a path listed twice, or a working name (see isWorkingName). Paths
// are compared byte for byte, as the case-sensitive file systems of Linux compare names (a
// Windows build must compare them as its file system does, without regard to case). The
// failure names the path: "manifest: path %q listed twice" or "manifest: path %q is one of the
// launcher's own files".
[[nodiscard]] Status checkManifestPaths(const Manifest& manifest, std::string_view exeName);

}  // namespace qor::patcher
