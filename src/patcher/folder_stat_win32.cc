// FolderStat on Windows, which has no lookup relative to an open folder: each path is asked
// whole, and the folder's identity is asked once for each new folder.
#include <cerrno>

#include "base/file_io.h"
#include "base/path.h"
#include "patcher/folder_stat.h"

namespace qor::patcher {
namespace {

// Windows answers a path through a file (a file where one of its folders must be) as a missing
// path; Linux as ENOTDIR, which the plan tells from a missing file. The nearest ancestor that
// exists decides.
bool throughAFile(const std::string& path) {
  for (std::string up = dirName(path);; up = dirName(up)) {
    auto info = statPath(up);
    if (info) return info->type != FileType::kFolder;
    if (!is(info.error(), kNotExist) || dirName(up) == up) return false;
  }
}

}  // namespace

Result<FileStat> FolderStat::stat(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) {
    opened_ = false;
    identity_.reset();
  } else if (const std::string_view folder(path.data(), slash == 0 ? 1 : slash);
             !opened_ || folder != folder_) {
    folder_.assign(folder);
    opened_ = true;
    identity_.reset();
    if (auto info = statPath(folder_); info && info->type == FileType::kFolder) {
      identity_ = Identity{info->volume, info->id};
    }
  }
  auto got = statFile(path);
  if (!got && is(got.error(), kNotExist) && throughAFile(path)) {
    return fail(Error::fromErrno("stat " + path, ENOTDIR));
  }
  return got;
}

void FolderStat::remove(const std::string& path) {
  // Never a folder: removeFile removes files only.
  (void)removeFile(path);
}

std::optional<FolderStat::Identity> FolderStat::folder() const {
  return opened_ ? identity_ : std::nullopt;
}

}  // namespace qor::patcher
