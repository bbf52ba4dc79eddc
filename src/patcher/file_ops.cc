#include "patcher/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

// A SHA-256 in hexadecimal, and room to tell a longer record from it.
constexpr std::size_t kDigestRecord = 64;

// Opens `path`, a name that must be no link, for reading and writing, creating it when `fresh`.
// O_NONBLOCK keeps a FIFO or a device from holding the open; it changes nothing for the regular
// file that is all this is used on.
UniqueFd openOwn(const std::string& path, bool fresh) {
  const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (fresh ? O_EXCL : 0);
  return UniqueFd(::open(path.c_str(), flags, 0644));
}

// Only a regular file that has no other name is this folder's own to write.
bool ownRegular(const struct stat& info) { return S_ISREG(info.st_mode) && info.st_nlink == 1; }

// The digest the partial file was started for; empty when none was recorded.
std::string recordedDigest(int fd) {
  char record[kDigestRecord + 1];
  const ssize_t got = ::fgetxattr(fd, kPartialDigestAttribute, record, sizeof record);
  return got > 0 ? std::string(record, static_cast<std::size_t>(got)) : std::string();
}

}  // namespace

const Error ErrNotRegular("not a regular file");

FileOps& fileOps() {
  static FileOps ops{systemOpenForRead, systemRename,          systemRename,
                     systemFlush,       systemFlushFileSystem, systemLink};
  return ops;
}

Result<UniqueFd> systemOpenForRead(const std::string& path) {
  // A FIFO would hold the open until a writer came, some devices until they are ready: what
  // is read must be judged by fstat first. For a regular file O_NONBLOCK changes nothing.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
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
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
      info.st_mode};
}

Result<std::string> hashFile(const std::string& path, std::int64_t* bytesRead,
                             std::stop_token stop) {
  auto fd = fileOps().openForRead(path);
  if (!fd) return fail(fd.error());
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return fail(Error::fromErrno("stat " + path, errno));
  if (!S_ISREG(info.st_mode)) return fail(errorf("read %s: %w", path, ErrNotRegular));
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buffer = std::make_unique_for_overwrite<char[]>(kHashBuffer);
  Sha256 hasher;
  std::int64_t total = 0;
  for (;;) {
    if (stop.stop_requested()) return fail(errorf("read %s: %w", path, kCanceled));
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

Status hashPrefix(int fd, std::int64_t length, Sha256& hasher, const std::string& path,
                  std::stop_token stop) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kHashBuffer);
  for (std::int64_t offset = 0; offset < length;) {
    if (stop.stop_requested()) return fail(errorf("read %s: %w", path, kCanceled));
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

Result<UniqueFd> openPartial(const std::string& path, const std::string& sha256) {
  UniqueFd fd = openOwn(path, false);
  // ELOOP: a symlink; ENXIO: a socket. Neither holds bytes of ours.
  const int openErrno = fd ? 0 : errno;
  if (!fd && openErrno != ELOOP && openErrno != ENXIO) {
    return fail(Error::fromErrno("open " + path, openErrno));
  }
  struct stat info {};
  if (fd && ::fstat(fd.get(), &info) != 0) return fail(Error::fromErrno("stat " + path, errno));
  if (!fd || !ownRegular(info)) {
    fd.reset();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(Error::fromErrno("remove " + path, errno));
    }
    fd = openOwn(path, true);
    if (!fd) return fail(Error::fromErrno("open " + path, errno));
  }
  const std::string recorded = recordedDigest(fd.get());
  if (recorded == sha256) return fd;
  if (!recorded.empty() && ::ftruncate(fd.get(), 0) != 0) {
    return fail(Error::fromErrno("truncate " + path, errno));
  }
  // Without extended attributes the partial file just goes unrecorded, as an older launcher's.
  (void)::fsetxattr(fd.get(), kPartialDigestAttribute, sha256.data(), sha256.size(), 0);
  return fd;
}

Status flushFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::fromErrno("open " + path, errno));
  return fileOps().flush(fd.get(), path);
}

}  // namespace qor::patcher
