// The names the engine and the launcher write in a client folder for their own use, and the
// check that a manifest leaves them, and each of its own files, to one download.
#pragma once

#include <string_view>

#include "base/error.h"
#include "patcher/manifest.h"

namespace qor::patcher {

// The client folder's state folder, at its top level.
inline constexpr std::string_view kStateFolderName = "userdata";

// Every file the launcher and the engine write in the state folder, by name. The folder is
// shared: a release may place files of its own there (the game's user data, say), but none of
// these. A new file of the state folder belongs in this list.
inline constexpr std::string_view kStateFileNames[] = {
    "patch-index.json",     // the index of checked files (patcher/update.cc)
    "patch-manifest.json",  // the cached manifest (patcher/update.cc)
    "patch-release.json",   // the highest release accepted (patcher/release_record.h)
    "patch.lock",           // the run lock (patcher/run_lock.cc)
    "install.pending",      // the install marker (launcher/startup_check.cc)
    "runner.json",          // the runner record (launcher/runner.cc)
    "launcher.json",        // the settings record: the download limit (launcher/download_limit.cc)
};

// Whether manifest path `p` names, lies inside, or holds one of the working names: in the state
// folder each of kStateFileNames and its temporary files ("<name>.tmp", and the
// "<name>.tmp-<pid>-<n>" of writeFileAtomic), and the state folder itself as a file;
// "<exeName>.new" and "<exeName>.old" beside the launcher; and at any depth a name ending in
// ".qorpart" (a partial download) or beginning with ".qorwrite-" (a writability probe). Any
// other path under the state folder is a release's to use.
bool isWorkingName(std::string_view p, std::string_view exeName);

// Refuses, before anything is downloaded, a manifest whose files would share a partial file or
// overwrite the engine's own: a path listed twice, or a working name (see isWorkingName). Paths
// are compared byte for byte, as the case-sensitive file systems of Linux compare names, or, with
// `foldCase` (a client folder that looks names up without regard to case, see foldsCase), as
// foldName folds them, so that "A.bin" and "a.bin", "USERDATA/patch.lock", "x.QORPART" and
// "<EXENAME>.new" are caught there. The failure names the path: "manifest: path %q listed twice"
// or "manifest: path %q is one of the launcher's own files".
[[nodiscard]] Status checkManifestPaths(const Manifest& manifest, std::string_view exeName,
                                        bool foldCase = false);

}  // namespace qor::patcher
