#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/mapped_file.h"
#include "base/unique_fd.h"

namespace qor {

Result<MappedFile> MappedFile::open(const std::string& path, std::size_t limit) {
  // A FIFO in a file's place would hold the open until a writer came: it is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(Error::fromErrno("open " + path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(Error::fromErrno("stat " + path, errno));
  if (!S_ISREG(info.st_mode)) return fail(format("%s: not a regular file", path));
  const auto size = static_cast<std::size_t>(info.st_size);
  if (size > limit) return fail(format("%s: file is larger than %d bytes", path, limit));
  // An empty file cannot be mapped, and has nothing to map.
  if (size == 0) return MappedFile(nullptr, 0);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data == MAP_FAILED) return fail(Error::fromErrno("map " + path, errno));
  // Read once from the start: the kernel may read ahead and drop behind.
  (void)::madvise(data, size, MADV_SEQUENTIAL);
  return MappedFile(static_cast<const char*>(data), size);
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<char*>(data_), size_);
}

void MappedFile::release(std::size_t offset) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t end = (offset < size_ ? offset : size_) / page * page;
  if (end <= released_) return;
  // The mapping starts on a page boundary, so whole pages from released_ to end go back.
  (void)::madvise(const_cast<char*>(data_) + released_, end - released_, MADV_DONTNEED);
  released_ = end;
}

}  // namespace qor
