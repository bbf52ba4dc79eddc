// Where the engine's files live: manifest paths turned into local paths, URL escaping, the
// state folder and the writability probe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qor::patcher {

// The local path of manifest path `p` inside `root`, or "patcher: unsafe path %q" when `p` is
// empty or ".", holds a backslash, a colon or a NUL byte, is absolute, is not in clean form, or
// climbs out of root.
[[nodiscard]] Result<std::string> SafePath(std::string_view root, std::string_view p);

// SafePath for many manifest paths inside one root: the root is cleaned once, and a path of plain
// segments (the common case) is appended to it without cleaning the whole again.
class SafePaths {
 public:
  explicit SafePaths(std::string_view root);

  // SafePath(root, p) written into `local`, whose storage is reused from call to call; `local`
  // is unspecified on failure.
  [[nodiscard]] Status resolve(std::string_view p, std::string& local) const;

 private:
  std::string root_;
  std::string prefix_;  // what a plain path is appended to: the clean root and a "/"
};

// The manifest path as it goes into a URL path: each "/"-separated segment percent-encoded.
std::string escapePath(std::string_view p);

// "<client>/userdata" when it can be created and written; otherwise a folder of the user's cache
// folder named after the client folder ("<cache>/QorLauncher/<16 hex digits>"), not created here.
std::string stateDir(const std::string& clientDir);

// Whether a new file can be created in `folder` (probed with a ".qorwrite-" file, then removed).
bool writable(const std::string& folder);

// `name` as a case-insensitive file system compares it: ASCII letters, and the letters of UTF-8's
// two-byte range that have one simple lower-case form (Latin-1, Latin Extended-A, basic Greek and
// Cyrillic), lower-cased; every other byte is kept. It folds no more than such file systems do, so
// two names it tells apart may still be one there (other scripts, composed and decomposed
// accents), never the other way round.
std::string foldName(std::string_view name);

// Whether `folder` looks names up without regard to case (vfat, exFAT, a casefolded folder): an
// entry whose name holds an ASCII letter is looked up with the case of its letters swapped, or,
// in a folder without one, a probe file is (created and removed as writable() does). False when
// neither can be tried.
bool foldsCase(const std::string& folder);

// The user's cache folder: $XDG_CACHE_HOME, else $HOME/.cache (on Windows the local application
// data folder, %LOCALAPPDATA%); empty when none is set.
std::string userCacheDir();

}  // namespace qor::patcher
