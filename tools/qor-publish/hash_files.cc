/*
 * Computes the size and SHA-256 of files on several threads. Workers take positions from a shared
 * counter, hash without holding the lock, and store each digest at its path's position, so the
 * results follow the order of `paths` whichever thread finishes first. The first failure stops
 * further positions from being handed out and becomes the result of the whole run.
 */
#include "hash_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/sha256.h"
#include "base/unique_fd.h"

namespace qor::publish_tool {
namespace {

constexpr std::size_t kBufferSize = 256u << 10;

bool sameVersion(const struct stat& before, const struct stat& after) {
  return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

// Hands out positions of `paths` to workers and collects their digests.
class HashPool {
 public:
  HashPool(const std::vector<std::string>& paths, const HashProgress& onHashed)
      : paths_(paths), onHashed_(onHashed), digests_(paths.size()) {}

  Result<std::vector<Digest>> run(unsigned workers) {
    {
      std::vector<std::jthread> threads;
      for (unsigned w = 0; w < workers; ++w) threads.emplace_back([this] { work(); });
    }
    if (failure_) return fail(*failure_);
    return std::move(digests_);
  }

 private:
  std::optional<std::size_t> take() {
    std::lock_guard lock(mu_);
    if (failure_ || next_ == paths_.size()) return std::nullopt;
    return next_++;
  }

  void work() {
    const auto buffer = std::make_unique<char[]>(kBufferSize);
    while (const auto position = take()) {
      auto digest = hashFile(paths_[*position], {buffer.get(), kBufferSize});
      // Held through the callback as well, so calls to it never overlap and the count it gets
      // rises by one each time. A slow callback holds up the other workers.
      std::lock_guard lock(mu_);
      if (!digest) {
        // Files already being hashed may fail too; the first error is kept.
        if (!failure_) failure_ = digest.error();
        continue;
      }
      digests_[*position] = std::move(*digest);
      ++done_;
      if (onHashed_) onHashed_(done_, paths_.size());
    }
  }

  const std::vector<std::string>& paths_;
  const HashProgress& onHashed_;
  std::mutex mu_;  // guards everything below
  std::vector<Digest> digests_;
  std::size_t next_ = 0;
  std::size_t done_ = 0;
  std::optional<Error> failure_;
};

}  // namespace

// `buffer` must not be empty: a read of zero bytes is taken for the end of the file.
Result<Digest> hashFile(const std::string& path, std::span<char> buffer) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, even one put
  // there after the folder was listed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(sysError("open " + quote(path)));
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return fail(sysError("stat " + quote(path)));
  if (!S_ISREG(before.st_mode)) return fail(format("%q: not a regular file", path));
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  Sha256 hasher;
  std::int64_t size = 0;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read " + quote(path)));
    }
    if (got == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(got));
    size += got;
  }
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return fail(sysError("stat " + quote(path)));
  // The byte count is compared too: it must match the size the file has at the end, or the digest
  // would describe other content than the size.
  if (!sameVersion(before, after) || size != after.st_size) {
    return fail(format("%q: changed while it was being hashed", path));
  }
  return Digest{size, hasher.hexDigest()};
}

Result<std::vector<Digest>> hashFiles(const std::vector<std::string>& paths, unsigned workers,
                                      const HashProgress& onHashed) {
  const auto wanted = static_cast<std::size_t>(std::max(workers, 1u));
  // Never more threads than files, and at least one: 8 workers for 3 paths give 3, 0 workers give
  // 1, and no paths give one thread that finds nothing to take.
  const auto count =
      static_cast<unsigned>(std::min(wanted, std::max<std::size_t>(paths.size(), 1)));
  return HashPool(paths, onHashed).run(count);
}

}  // namespace qor::publish_tool
