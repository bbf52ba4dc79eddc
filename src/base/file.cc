#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/unique_fd.h"

namespace qor {
namespace {

// Names taken in a row before creating a temporary file gives up; only stale files of crashed
// writers that happened to run under the same process id can take them.
constexpr int kTemporaryAttempts = 100;

std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates a temporary file for `path` in the same folder (so that a rename can replace `path`)
// under a name no other writer uses: "<path>.tmp-<process id>-<count>". O_EXCL makes a name
// that is taken, by a concurrent writer or a crashed one, move on to the next count.
Result<std::pair<std::string, UniqueFd>> createTemporaryBeside(const std::string& path,
                                                               mode_t mode) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string prefix = atomicTemporaryPrefix(path) + std::to_string(::getpid()) + "-";
  for (int attempt = 0;; ++attempt) {
    std::string temporary = prefix + std::to_string(counter.fetch_add(1));
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd) return std::pair{std::move(temporary), std::move(fd)};
    const int errnum = errno;
    if (errnum != EEXIST || attempt == kTemporaryAttempts) {
      return fail(Error::fromErrno("open " + temporary, errnum));
    }
  }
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
  auto created = createTemporaryBeside(path, mode);
  if (!created) return fail(created.error());
  auto& [temporary, fd] = *created;
  auto abandon = [&](const char* step, int errnum) {
    fd.reset();
    ::unlink(temporary.c_str());
    return fail(Error::fromErrno(std::string(step) + " " + temporary, errnum));
  };
  if (int errnum = writeAll(fd.get(), content)) return abandon("write", errnum);
  // The mode given to open is filtered by the umask; settle it explicitly.
  if (::fchmod(fd.get(), mode) != 0) return abandon("chmod", errno);
  // The data must be on disk before the rename makes it the file's content.
  if (::fsync(fd.get()) != 0) return abandon("sync", errno);
  if (::close(fd.release()) != 0) return abandon("close", errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon("rename", errno);
  // Make the rename itself durable; a folder that cannot be synced is not an error.
  UniqueFd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
  return {};
}

}  // namespace qor
