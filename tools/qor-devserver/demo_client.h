// A small game client for development: the client's settings files, a stand-in executable and a
// few data files, all with fixed content.
#pragma once

#include <string>

#include "base/error.h"

namespace qor::devserver {

// Where the demo client lives: "<user cache folder>/qor-demo-client" ($XDG_CACHE_HOME, else
// ~/.cache). Fails when neither is set.
[[nodiscard]] Result<std::string> demoClientDir();

// Makes `dir` hold the demo client: creates the folder when missing and (re)writes every file
// that is missing or differs, world-readable ("Veyl.exe" executable). Files of other names are
// left alone. Blocks; not safe against another process writing the same folder.
[[nodiscard]] Status ensureDemoClient(const std::string& dir);

}  // namespace qor::devserver
