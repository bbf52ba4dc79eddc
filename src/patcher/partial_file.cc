#include "patcher/partial_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/path.h"
#include "base/sha256.h"
#include "patcher/errors.h"
#include "patcher/file_ops.h"
#include "patcher/paths.h"

namespace qor::patcher {
namespace {

constexpr auto kRenamePause = std::chrono::milliseconds(200);

// Large enough to keep the digest fed with few system calls, small enough for eight workers.
constexpr std::size_t kHashBuffer = 256u << 10;

// A SHA-256 in hexadecimal, and room to tell a longer record from it.
constexpr std::size_t kDigestRecord = 64;

// Only a regular file that has no other name is this folder's own to write.
bool ownRegular(const FileInfo& info) { return info.type == FileType::kRegular && info.links == 1; }

bool permissionDenied(const Error& err) {
  const auto errnum = sysErrno(err);
  return errnum && (*errnum == EACCES || *errnum == EPERM);
}

}  // namespace

void reportKept(std::int64_t bytes, const ByteCallback& onBytes, const ByteCallback& onKept) {
  if (onKept) {
    onKept(bytes);
  } else if (onBytes) {
    onBytes(bytes);
  }
}

Error writeErr(const Error& err) {
  if (permissionDenied(err)) return errorf("%w: %v", ErrNoWritePermission, err);
  return err;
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

Status cutTo(qor::File& partial, std::int64_t length) {
  if (auto cut = partial.truncate(length); !cut) return fail(writeErr(cut.error()));
  return partial.seek(length);
}

Status verify(const std::string& partial, const File& file, const Received& received) {
  if (received.length == file.Size && received.sha256 == file.SHA256) return {};
  (void)removeFile(partial);
  return fail(errorf("%s: %w", file.Path, ErrChecksumMismatch));
}

mode_t modeFor(const std::string& partial, const std::string& dest) {
  // Only a file's permissions are worth keeping: a FIFO's or a device's say nothing of what the
  // file put in its place should be.
  if (auto existing = statPath(dest); existing && existing->type == FileType::kRegular) {
    return static_cast<mode_t>(existing->permissions);
  }
  auto opened = qor::File::open(partial, OpenMode::kOwnRead);
  char magic[4] = {};
  auto read = opened ? opened->readAt(magic, sizeof magic, 0) : Result<std::size_t>(0);
  const std::size_t got = read ? *read : 0;
  const bool elf =
      got == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
  const bool script = got >= 2 && magic[0] == '#' && magic[1] == '!';
  return elf || script ? 0755 : 0644;
}

Status replace(const std::string& partial, const std::string& dest) {
  // The manifest carries no permissions: a replaced file keeps the old one's, and a new native
  // program (an ELF file or a script) must stay runnable, or the game and the launcher itself
  // could not start after an update.
  // Never through a link: a partial file's name that leads elsewhere must not change that file.
  if (auto opened = qor::File::open(partial, OpenMode::kOwnRead); opened) {
    auto info = opened->info();
    if (info && info->type == FileType::kRegular) {
      (void)opened->setPermissions(modeFor(partial, dest));
    }
  }
  std::optional<Error> last;
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    Status renamed = fileOps().renameFile(partial, dest);
    if (renamed) return {};
    last = renamed.error();
    std::this_thread::sleep_for(kRenamePause);
  }
  if (permissionDenied(*last) && !writable(dirName(dest))) {
    return fail(errorf("%s: %w", dest, ErrNoWritePermission));
  }
  return fail(errorf("%s: %w (%v)", dest, ErrFileInUse, *last));
}

}  // namespace qor::patcher
