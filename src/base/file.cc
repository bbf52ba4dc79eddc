#include "base/file.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "base/file_io.h"
#include "base/format.h"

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
// under a name no other writer uses: "<path>.tmp-<process id>-<count>". An exclusive create
// makes a name that is taken, by a concurrent writer or a crashed one, move on to the next count.
Result<std::pair<std::string, File>> createTemporaryBeside(const std::string& path, mode_t mode) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string prefix = atomicTemporaryPrefix(path) + std::to_string(::getpid()) + "-";
  for (int attempt = 0;; ++attempt) {
    std::string temporary = prefix + std::to_string(counter.fetch_add(1));
    auto file = File::open(temporary, OpenMode::kCreateNew, mode);
    if (file) return std::pair{std::move(temporary), std::move(*file)};
    if (sysErrno(file.error()) != EEXIST || attempt == kTemporaryAttempts) {
      return fail(file.error());
    }
  }
}

// Replaces `to` with `from`, trying again for a short while when the system refuses access: on
// Windows a file that another save is replacing at that moment, or that a reader holds open
// without sharing its deletion, cannot be replaced until it is let go.
Status replaceWhenFree(const std::string& from, const std::string& to) {
  constexpr auto kPatience = std::chrono::seconds(2);
  const auto until = std::chrono::steady_clock::now() + kPatience;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto renamed = replaceFile(from, to);
    if (renamed || sysErrno(renamed.error()) != EACCES ||
        std::chrono::steady_clock::now() >= until) {
      return renamed;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<std::string> readFile(const std::string& path, std::size_t limit) {
  auto file = File::open(path, OpenMode::kRead);
  if (!file) return fail(file.error());
  std::string content;
  // Sized once from the file's length: growing piece by piece would copy a large file several
  // times over. A length that cannot be learnt only costs the growing; one over the limit is found
  // below.
  if (auto size = file->size(); size && *size > 0 && static_cast<std::uint64_t>(*size) <= limit) {
    content.reserve(static_cast<std::size_t>(*size));
  }
  char buffer[65536];
  for (;;) {
    auto got = file->read(buffer, sizeof buffer);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    if (content.size() + *got > limit) {
      return fail(format("%s: file is larger than %d bytes", path, limit));
    }
    content.append(buffer, *got);
  }
  return content;
}

Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  auto created = createTemporaryBeside(path, mode);
  if (!created) return fail(created.error());
  auto& [temporary, file] = *created;
  auto abandon = [&](const Error& err) {
    if (file) (void)file.close();
    (void)removeFile(temporary);
    return fail(err);
  };
  if (auto written = file.write(content); !written) return abandon(written.error());
  // The mode given to open is filtered by the umask; settle it explicitly.
  if (auto settled = file.setPermissions(mode); !settled) return abandon(settled.error());
  // The data must be on disk before the rename makes it the file's content.
  if (auto flushed = file.flush(); !flushed) return abandon(flushed.error());
  if (auto closed = file.close(); !closed) return abandon(closed.error());
  if (auto renamed = replaceWhenFree(temporary, path); !renamed) return abandon(renamed.error());
  // Make the rename itself durable.
  flushFolder(folderOf(path));
  return {};
}

}  // namespace qor
