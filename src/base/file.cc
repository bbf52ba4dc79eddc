#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/format.h"
#include "base/unique_fd.h"

namespace qor {
namespace {

std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

Result<std::string> readFile(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::fromErrno("open " + path, errno));
  std::string content;
  // Sized once from the file's length: growing piece by piece would copy a large file several
  // times over. A length that cannot be learnt only costs the growing; one over the limit is found
  // below.
  if (struct stat info{}; ::fstat(fd.get(), &info) == 0 && info.st_size > 0 &&
                          static_cast<std::size_t>(info.st_size) <= limit) {
    content.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read " + path, errno));
    }
    if (got == 0) break;
    if (content.size() + static_cast<std::size_t>(got) > limit) {
      return fail(format("%s: file is larger than %d bytes", path, limit));
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  const std::string temporary = path + ".tmp";
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return fail(Error::fromErrno("open " + temporary, errno));
  auto abandon = [&](const char* step, int errnum) {
    fd.reset();
    ::unlink(temporary.c_str());
    return fail(Error::fromErrno(std::string(step) + " " + temporary, errnum));
  };
  if (int errnum = writeAll(fd.get(), content)) return abandon("write", errnum);
  // The mode given to open is filtered by the umask; settle it explicitly.
  if (::fchmod(fd.get(), mode) != 0) return abandon("chmod", errno);
  if (::fsync(fd.get()) != 0) return abandon("sync", errno);
  if (::close(fd.release()) != 0) return abandon("close", errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int errnum = errno;
    ::unlink(temporary.c_str());
    return fail(Error::fromErrno("rename " + temporary, errnum));
  }
  // Make the rename itself durable; a folder that cannot be synced is not an error.
  UniqueFd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
  return {};
}

}  // namespace qor
