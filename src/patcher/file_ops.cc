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

// A SHA-256 in hexadecimal, and room to tell a longer record from it.
constexpr std::size_t kDigestRecord = 64;

// Only a regular file that has no other name is this folder's own to write.
bool ownRegular(const FileInfo& info) { return info.type == FileType::kRegular && info.links == 1; }

}  // namespace

const Error ErrNotRegular("not a regular file");

FileOps& fileOps() {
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
  auto buffer = std::make_unique_for_overwrite<char[]>(kHashBuffer);
  Sha256 hasher;
  std::int64_t total = 0;
  for (;;) {
    if (stop.stop_requested()) return fail(errorf("read %s: %w", path, kCanceled));
    auto got = file->read(buffer.get(), kHashBuffer);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    hasher.update(buffer.get(), *got);
    total += static_cast<std::int64_t>(*got);
  }
  if (bytesRead) *bytesRead = total;
  return hasher.hexDigest();
}

Status hashPrefix(qor::File& file, std::int64_t length, Sha256& hasher, const std::string& path,
                  std::stop_token stop) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kHashBuffer);
  for (std::int64_t offset = 0; offset < length;) {
    if (stop.stop_requested()) return fail(errorf("read %s: %w", path, kCanceled));
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(length - offset, static_cast<std::int64_t>(kHashBuffer)));
    auto got = file.readAt(buffer.get(), want, offset);
    if (!got) return fail(got.error());
    if (*got == 0) return fail(errorf("read %s: file shorter than %d bytes", path, length));
    hasher.update(buffer.get(), *got);
    offset += static_cast<std::int64_t>(*got);
  }
  return {};
}

Result<qor::File> openPartial(const std::string& path, const std::string& sha256) {
  auto opened = qor::File::open(path, OpenMode::kOwnReadWrite);
  // ELOOP: a symlink; ENXIO: a socket. Neither holds bytes of ours.
  if (!opened) {
    const auto errnum = sysErrno(opened.error());
    if (!errnum || (*errnum != ELOOP && *errnum != ENXIO)) return fail(opened.error());
  }
  bool own = false;
  if (opened) {
    auto info = opened->info();
    if (!info) return fail(info.error());
    own = ownRegular(*info);
  }
  if (!own) {
    opened = qor::File();
    if (auto removed = removeFile(path); !removed && !is(removed.error(), kNotExist)) {
      return fail(removed.error());
    }
    opened = qor::File::open(path, OpenMode::kOwnCreateNew);
    if (!opened) return fail(opened.error());
  }
  qor::File file = std::move(*opened);
  const std::string recorded = file.readRecord(kPartialDigestRecord, kDigestRecord + 1);
  if (recorded == sha256) return file;
  if (!recorded.empty()) {
    if (auto cut = file.truncate(0); !cut) return fail(cut.error());
  }
  // Where the file system keeps no record the partial file just goes unrecorded, as an older
  // launcher's.
  (void)file.writeRecord(kPartialDigestRecord, sha256);
  return file;
}

Status flushFile(const std::string& path) {
  auto file = qor::File::open(path, OpenMode::kFlush);
  if (!file) return fail(file.error());
  return fileOps().flush(*file, path);
}

}  // namespace qor::patcher
