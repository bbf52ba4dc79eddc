#include "patcher/folder_stat.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qor::patcher {

Result<FileStat> FolderStat::stat(const std::string& path) {
  const auto slash = path.rfind('/');
  // A path without a folder, one ending in "/", one too long for the system to take whole or one
  // the system would cut short at a NUL: the plain call answers those.
  if (slash == std::string::npos || slash + 1 == path.size() || path.size() >= PATH_MAX ||
      path.find('\0') != std::string::npos) {
    opened_ = false;
    identity_.reset();
    return statFile(path);
  }
  const std::string_view folder(path.data(), slash == 0 ? 1 : slash);
  if (!opened_ || folder != folder_) openFolder(folder);
  if (!fd_) {
    // A folder that does not exist holds no file; any other failure to open it (permissions, a
    // loop of links, no descriptor left) is left to the plain call, which reports it as its own.
    if (openErrno_ == ENOENT) return fail(Error::fromErrno("stat " + path, ENOENT));
    return statFile(path);
  }
  struct stat info {};
  if (::fstatat(fd_.get(), path.c_str() + slash + 1, &info, 0) != 0) {
    return fail(Error::fromErrno("stat " + path, errno));
  }
  return fileStatOf(fileInfoOf(info));
}

void FolderStat::remove(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size() || path.size() >= PATH_MAX ||
      path.find('\0') != std::string::npos) {
    (void)::unlink(path.c_str());
    return;
  }
  const std::string_view folder(path.data(), slash == 0 ? 1 : slash);
  if (!opened_ || folder != folder_) openFolder(folder);
  if (!fd_) {
    if (openErrno_ != ENOENT) (void)::unlink(path.c_str());
    return;
  }
  (void)::unlinkat(fd_.get(), path.c_str() + slash + 1, 0);
}

void FolderStat::openFolder(std::string_view folder) {
  folder_.assign(folder);
  opened_ = true;
  // O_PATH needs no read permission on the folder, only the search permission a lookup through
  // the whole path needs as well.
  const int fd = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  openErrno_ = fd < 0 ? errno : 0;
  fd_.reset(fd);
  identity_.reset();
  struct stat info {};
  if (fd_ && ::fstat(fd_.get(), &info) == 0)
    identity_ =
        Identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::optional<FolderStat::Identity> FolderStat::folder() const {
  return opened_ ? identity_ : std::nullopt;
}

}  // namespace qor::patcher
