#include "patcher/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/format.h"
#include "base/sha256.h"

namespace qor::patcher {
namespace {

// Large enough to keep the digest fed with few system calls, small enough for eight workers.
constexpr std::size_t kHashBuffer = 256u << 10;

}  // namespace

FileOps& fileOps() {
  static FileOps ops{systemOpenForRead, systemRename,          systemRename,
                     systemFlush,       systemFlushFileSystem, systemLink};
  return ops;
}

Result<UniqueFd> systemOpenForRead(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::fromErrno("open " + path, errno));
  return fd;
}

Status systemRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(Error::fromErrno("rename " + from + " " + to, errno));
  }
  return {};
}

Status systemFlush(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return fail(Error::fromErrno("sync " + path, errno));
  return {};
}

Status systemFlushFileSystem(int fd, const std::string& path) {
  if (::syncfs(fd) != 0) return fail(Error::fromErrno("sync file system of " + path, errno));
  return {};
}

Status systemLink(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    return fail(Error::fromErrno("link " + from + " " + to, errno));
  }
  return {};
}

Result<FileStat> statFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(Error::fromErrno("stat " + path, errno));
  return fileStatOf(info);
}

FileStat fileStatOf(const struct stat& info) {
  return FileStat{
      static_cast<std::int64_t>(info.st_size),
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

Result<std::string> hashFile(const std::string& path, std::int64_t* bytesRead) {
  auto fd = fileOps().openForRead(path);
  if (!fd) return fail(fd.error());
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buffer = std::make_unique_for_overwrite<char[]>(kHashBuffer);
  Sha256 hasher;
  std::int64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd->get(), buffer.get(), kHashBuffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read " + path, errno));
    }
    if (got == 0) break;
    hasher.update(buffer.get(), static_cast<std::size_t>(got));
    total += got;
  }
  if (bytesRead) *bytesRead = total;
  return hasher.hexDigest();
}

Status hashPrefix(int fd, std::int64_t length, Sha256& hasher, const std::string& path) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kHashBuffer);
  for (std::int64_t offset = 0; offset < length;) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(length - offset, static_cast<std::int64_t>(kHashBuffer)));
    const ssize_t got = ::pread(fd, buffer.get(), want, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read " + path, errno));
    }
    if (got == 0) return fail(errorf("read %s: file shorter than %d bytes", path, length));
    hasher.update(buffer.get(), static_cast<std::size_t>(got));
    offset += got;
  }
  return {};
}

Status flushFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::fromErrno("open " + path, errno));
  return fileOps().flush(fd.get(), path);
}

}  // namespace qor::patcher
