// Names a Windows file system cannot hold. A release must install on every system, so the
// operator's tools refuse such names everywhere, and the engine refuses them where the client
// folder is on Windows, before anything is planned.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "patcher/manifest.h"

namespace qor::patcher {

// Whether this build's client folders are Windows folders: the default of Options::WindowsNames.
#ifdef _WIN32
inline constexpr bool kWindowsFolders = true;
#else
inline constexpr bool kWindowsFolders = false;
#endif

// Why Windows cannot hold the "/"-separated path `p`, or "" when it can: a segment that is a
// reserved device name (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, in any case, alone or
// with an extension: "nul.txt", "Com1.tar.gz"), that ends in "." or " ", or that holds a
// character Windows keeps out of names (< > " | ? * and the control characters). Backslashes,
// colons and NUL bytes are refused for every system already (see SafePath).
std::string_view windowsNameProblem(std::string_view p);

// Every file of `files` whose path windowsNameProblem refuses, and every pair of paths that are
// one file under Windows' comparison without regard to case (as foldName folds them), each as an
// Error naming the paths: "%q cannot be stored on Windows: <why>" and "%q and %q are one file on
// Windows, which ignores case". Empty when Windows can hold them all.
std::vector<Error> windowsPathProblems(const std::vector<File>& files);

}  // namespace qor::patcher
