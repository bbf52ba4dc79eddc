// The files of a client folder that a manifest lists: every regular file, less what the
// launcher writes there itself.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qor::publish_tool {

struct ClientFile {
  std::string path;   // as the manifest names it: relative to the root, "/"-separated
  std::string local;  // the root joined with path
};

// One file on disk, whatever name reaches it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Files to leave out besides the launcher's own, e.g. the manifest being written.
struct LeaveOut {
  std::set<std::string> paths;           // relative to the root, "/"-separated
  std::optional<FileIdentity> identity;  // the same file under another name
};

// Whether the launcher itself writes `path` (relative to the client folder): its state folder
// "userdata", partial downloads "*.qorpart", probe files ".qorwrite-*", and its log, development
// endpoint and self-update files. Publishing those would make every launcher fetch them over
// its own state.
bool launcherOwned(std::string_view path);

// Every regular file under `root` except launcherOwned ones and `leaveOut`, sorted by the bytes
// of their paths. Symbolic links are not followed. Fails, naming every offending entry on a
// line of its own, on a symbolic link, anything that is neither a folder nor a regular file, a
// name the launcher would refuse (a backslash or a colon), a name that is not UTF-8, and a
// folder that cannot be read.
[[nodiscard]] Result<std::vector<ClientFile>> listClientFiles(const std::string& root,
                                                              const LeaveOut& leaveOut);

}  // namespace qor::publish_tool
