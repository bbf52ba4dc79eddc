// The operator's side of the manifest: a client folder walked, hashed and listed as a Manifest.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "patcher/manifest.h"

namespace qor::patcher {

// Lists every regular file under `root` as a manifest of `version`: paths relative to root,
// "/"-separated, in ascending byte order, each with its size and SHA-256 (hashed by `workers`
// threads, at least one, each reading through one bounded buffer). Left out, as the launcher's
// own state and leftovers: the top-level folder "userdata" and the top-level files
// "QorLauncher.log", "QorLauncher.dev.json", "QorLauncher.old" and "QorLauncher.new", and at any
// depth files ending in ".qorpart" or beginning with ".qorwrite-". The files named in `keep`
// (manifest paths) are marked "keep".
//
// Fails, naming the file, on a symbolic link or any other entry that is neither a folder nor a
// regular file, on a name SafePath would refuse ("patcher: unsafe path %q") or that is not valid
// UTF-8 (it could not be carried by the manifest's JSON unchanged), on a keep path that is not
// among the listed files, and on any failure to read a folder or a file. Blocks until every file
// has been hashed; any thread may call.
[[nodiscard]] Result<Manifest> publishFolder(const std::string& root, const std::string& version,
                                             const std::vector<std::string>& keep, int workers);

}  // namespace qor::patcher
