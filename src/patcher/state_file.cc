/*
 * Reads a file whole into one string, using the length from fstat only as a hint for the
 * reservation and holding to the limit by the bytes that really arrive.
 */
#include "patcher/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/unique_fd.h"

namespace qor::patcher {

Result<std::string> readStateFile(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::fromErrno("open " + path, errno));
  std::string content;
  // A length that cannot be learnt only costs the growing; one over the limit is found below.
  if (struct stat info{}; ::fstat(fd.get(), &info) == 0 && info.st_size > 0 &&
                          static_cast<std::size_t>(info.st_size) <= limit) {
    content.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before any byte came, so it is simply repeated.
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read " + path, errno));
    }
    if (got == 0) break;
    // Checked before appending, so content never outgrows the limit, even if the file grows
    // meanwhile; exactly `limit` bytes still pass.
    if (content.size() + static_cast<std::size_t>(got) > limit) {
      return fail(format("%s: file is larger than %d bytes", path, limit));
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

}  // namespace qor::patcher
