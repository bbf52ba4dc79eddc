/*
 * Puts the engine's file operations behind one table of replaceable functions and builds hashing
 * and flushing on top of it. hashFile and flushFile fetch the table at each call, so a replaced
 * member takes effect from the next call. The system versions pass straight through to the base
 * file layer.
 */
#include "patcher/file_ops.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/format.h"
#include "base/sha256.h"

namespace qor::patcher {
namespace {

// Large enough to keep the digest fed with few system calls, small enough for eight workers.
constexpr std::size_t kHashBuffer = 256u << 10;

}  // namespace

const Error ErrNotRegular("not a regular file");

FileOps& fileOps() {
  // Built on the first call. The values follow the member order of FileOps, so the two
  // systemRename entries fill renameFile and renameExecutable.
  static FileOps ops{systemOpenForRead, systemRename,          systemRename,
                     systemFlush,       systemFlushFileSystem, systemLink};
  return ops;
}

Result<qor::File> systemOpenForRead(const std::string& path) {
  // A FIFO would hold the open until a writer came, some devices until they are ready: what
  // is read must be judged by its information first.
  return qor::File::open(path, OpenMode::kReadNoWait);
}

Status systemRename(const std::string& from, const std::string& to) {
  return replaceFile(from, to);
}

Status systemFlush(qor::File& file, const std::string&) { return file.flush(); }

Status systemFlushFileSystem(qor::File& file, const std::string&) { return file.flushFileSystem(); }

Status systemLink(const std::string& from, const std::string& to) { return linkFile(from, to); }

Result<FileStat> statFile(const std::string& path) {
  auto info = statPath(path);
  if (!info) return fail(info.error());
  return fileStatOf(*info);
}

FileStat fileStatOf(const FileInfo& info) {
  return FileStat{info.size, info.modUnixNano, info.type, info.permissions};
}

Result<std::string> hashFile(const std::string& path, std::int64_t* bytesRead,
                             std::stop_token stop) {
  auto file = fileOps().openForRead(path);
  if (!file) return fail(file.error());
  auto info = file->info();
  if (!info) return fail(info.error());
  if (info->type != FileType::kRegular) return fail(errorf("read %s: %w", path, ErrNotRegular));
  file->adviseSequential();
  // The buffer starts uninitialised, so only the first *got bytes of it may be hashed.
  auto buffer = std::make_unique_for_overwrite<char[]>(kHashBuffer);
  Sha256 hasher;
  std::int64_t total = 0;
  for (;;) {
    // Checked before each read, so a stop waits for at most one block of 256 KiB.
    if (stop.stop_requested()) return fail(errorf("read %s: %w", path, kCanceled));
    auto got = file->read(buffer.get(), kHashBuffer);
    if (!got) return fail(got.error());
    // Zero bytes mark the end of the file; a shorter read than asked just goes round again.
    if (*got == 0) break;
    hasher.update(buffer.get(), *got);
    total += static_cast<std::int64_t>(*got);
  }
  // Written only on success: after a failure the caller's count is unchanged.
  if (bytesRead) *bytesRead = total;
  return hasher.hexDigest();
}

Status flushFile(const std::string& path) {
  // Opened directly rather than through openForRead, so only the flush itself is replaceable here.
  auto file = qor::File::open(path, OpenMode::kFlush);
  if (!file) return fail(file.error());
  return fileOps().flush(*file, path);
}

}  // namespace qor::patcher
