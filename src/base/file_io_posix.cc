/*
 * Implements the File class and the path functions over POSIX and Linux system calls. File::open
 * turns a mode into open flags and hands the descriptor to a File, which owns it alone: a move
 * leaves -1 behind, and the destructor or close() ends it. Most calls report failure through
 * failed(), which joins the operation, the path and errno into one Error; the record calls, the
 * read-ahead advice and flushFolder give no reason for a failure. The three ways to stat a file
 * share fileInfoOf, and File::write shares the writeAll loop at the end.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/file.h"
#include "base/file_io.h"

namespace qor {
namespace {

Error failed(const char* operation, const std::string& path, int errnum) {
  return Error::fromErrno(std::string(operation) + " " + path, errnum);
}

}  // namespace

// A FIFO, socket or device matches none of the tests and keeps the default kOther. kLink can come
// only from a stat that did not follow the link, such as lstat.
FileInfo fileInfoOf(const struct stat& info) {
  FileInfo out;
  if (S_ISREG(info.st_mode)) {
    out.type = FileType::kRegular;
  } else if (S_ISDIR(info.st_mode)) {
    out.type = FileType::kFolder;
  } else if (S_ISLNK(info.st_mode)) {
    out.type = FileType::kLink;
  }
  out.size = static_cast<std::int64_t>(info.st_size);
  // Widened to 64 bits before multiplying, so the product does not depend on the width of time_t:
  // 2 s and 5 ns give 2,000,000,005.
  out.modUnixNano =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  out.links = static_cast<std::uint32_t>(info.st_nlink);
  out.permissions = static_cast<std::uint32_t>(info.st_mode & 07777);
  out.volume = static_cast<std::uint64_t>(info.st_dev);
  out.id = static_cast<std::uint64_t>(info.st_ino);
  return out;
}

namespace {

std::string attributeName(const std::string& name) { return "user." + name; }

}  // namespace

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held so far, which would otherwise leak when the next line overwrites
    // it. The self-check above keeps a File assigned to itself from closing its own descriptor.
    reset();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { reset(); }

// Drops the result of the close, so a caller that must learn of a delayed write error calls
// close() first. Setting -1 makes a second call harmless.
void File::reset() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

bool File::valid() const { return handle_ >= 0; }

Result<File> File::open(const std::string& path, OpenMode mode, mode_t permissions) {
  // Every mode starts from close-on-exec, set within the open itself so that no other thread can
  // fork and exec in between.
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::kRead:
      flags |= O_RDONLY;
      break;
    case OpenMode::kReadWrite:
      flags |= O_RDWR | O_CREAT;
      break;
    case OpenMode::kCreateNew:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
    case OpenMode::kFlush:
      flags |= O_RDONLY;
      break;
    case OpenMode::kReadNoWait:
      flags |= O_RDONLY | O_NONBLOCK;
      break;
    case OpenMode::kOwnRead:
      flags |= O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
      break;
    case OpenMode::kOwnReadWrite:
      flags |= O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK;
      break;
    case OpenMode::kOwnCreateNew:
      // O_EXCL also refuses a symbolic link at the name, even a dangling one, with EEXIST.
      flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK;
      break;
  }
  // The system looks at `permissions` only when O_CREAT makes a file; an existing file keeps its
  // bits.
  const int fd = ::open(path.c_str(), flags, permissions);
  if (fd < 0) return fail(failed("open", path, errno));
  return File(fd, path);
}

Result<std::size_t> File::read(void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(handle_, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    // A signal that arrives before any byte was read gives EINTR, and the read is simply tried
    // again.
    if (errno != EINTR) return fail(failed("read", path_, errno));
  }
}

Result<std::size_t> File::readAt(void* buffer, std::size_t size, std::int64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(handle_, buffer, size, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(failed("read", path_, errno));
  }
}

Status File::seek(std::int64_t offset) {
  if (::lseek(handle_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return fail(failed("seek", path_, errno));
  }
  return {};
}

Status File::write(std::string_view data) {
  if (const int errnum = writeAll(handle_, data)) return fail(failed("write", path_, errnum));
  return {};
}

Status File::flush() {
  if (::fsync(handle_) != 0) return fail(failed("sync", path_, errno));
  return {};
}

Status File::truncate(std::int64_t length) {
  // The current position does not move: after a cut below it, the next write there leaves a gap
  // that reads as zeros.
  if (::ftruncate(handle_, static_cast<off_t>(length)) != 0) {
    return fail(failed("truncate", path_, errno));
  }
  return {};
}

Result<std::int64_t> File::size() {
  struct stat info {};
  if (::fstat(handle_, &info) != 0) return fail(failed("stat", path_, errno));
  return static_cast<std::int64_t>(info.st_size);
}

Status File::setPermissions(mode_t mode) {
  // Unlike the mode given to open, fchmod ignores the umask: under umask 022 a file created with
  // 0666 gets 0644, while this sets 0666.
  if (::fchmod(handle_, mode) != 0) return fail(failed("chmod", path_, errno));
  return {};
}

void File::adviseSequential() { (void)::posix_fadvise(handle_, 0, 0, POSIX_FADV_SEQUENTIAL); }

Result<FileInfo> File::info() {
  struct stat info {};
  if (::fstat(handle_, &info) != 0) return fail(failed("stat", path_, errno));
  return fileInfoOf(info);
}

Status File::flushFileSystem() {
  // The descriptor only picks out the file system to flush.
  if (::syncfs(handle_) != 0) return fail(failed("sync file system of", path_, errno));
  return {};
}

std::string File::readRecord(const std::string& name, std::size_t limit) {
  // One byte more than the limit tells a value that fits from one too long: with limit 4, a 5-byte
  // value returns 5 and is refused, and a longer one fails with ERANGE. It also keeps the size
  // from being 0, which would ask only for the value's length.
  std::string record(limit + 1, '\0');
  const ssize_t got =
      ::fgetxattr(handle_, attributeName(name).c_str(), record.data(), record.size());
  if (got <= 0 || static_cast<std::size_t>(got) > limit) return {};
  record.resize(static_cast<std::size_t>(got));
  return record;
}

bool File::writeRecord(const std::string& name, std::string_view value) {
  // Flags of 0 create the attribute or replace the one there.
  return ::fsetxattr(handle_, attributeName(name).c_str(), value.data(), value.size(), 0) == 0;
}

Result<bool> File::tryLock() {
  for (;;) {
    // flock ties the lock to the open file description, so two opens within one process exclude
    // each other too.
    if (::flock(handle_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail(failed("lock", path_, errno));
  }
}

Status File::close() {
  // The handle is given up before the close, so the destructor cannot close the same number again,
  // by then perhaps another file's. A failed close is not retried, since Linux has released the
  // descriptor anyway.
  const int fd = std::exchange(handle_, -1);
  if (::close(fd) != 0) return fail(failed("close", path_, errno));
  return {};
}

bool nameFits(std::string_view name, std::size_t extra) { return name.size() + extra <= NAME_MAX; }

// PATH_MAX counts the terminating null, hence "<" here, while NAME_MAX above does not, hence "<=".
bool pathFits(std::string_view path, std::size_t extra) { return path.size() + extra < PATH_MAX; }

Result<FileInfo> statPath(const std::string& path, bool followLinks) {
  struct stat info {};
  const int got = followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (got != 0) return fail(failed("stat", path, errno));
  return fileInfoOf(info);
}

Status replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(failed("rename", from + " " + to, errno));
  }
  return {};
}

Status linkFile(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return fail(failed("link", from + " " + to, errno));
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(failed("remove", path, errno));
  return {};
}

Status setModificationTime(const std::string& path, std::int64_t unixSeconds) {
  // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
  // modification time.
  const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                             {.tv_sec = static_cast<time_t>(unixSeconds), .tv_nsec = 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return fail(failed("set the modification time of", path, errno));
  }
  return {};
}

Status removeEmptyFolder(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return fail(failed("remove folder", path, errno));
  return {};
}

Result<std::vector<std::string>> listFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(failed("open folder", path, errno));
  std::vector<std::string> names;
  int errnum = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart. It is saved in errnum because closedir may change it.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      errnum = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (errnum != 0) return fail(failed("read folder", path, errnum));
  return names;
}

Status removeTree(const std::string& path) {
  std::error_code ec;
  // The overload with an error code reports failure through `ec` instead of throwing; on POSIX its
  // value is an errno, as failed() expects.
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(failed("remove folder", path, ec.value()));
  return {};
}

void flushFolder(const std::string& path) {
  // O_DIRECTORY makes the open fail for anything but a folder.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Returns 0 or the errno. A write may take only part of the data: if 4 of 10 bytes go out, the
// next round starts at the fifth with 6 left. After an error, the bytes already written stay in
// the file.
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

}  // namespace qor
