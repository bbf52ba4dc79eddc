#include "patcher/publish.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/file.h"
#include "base/file_io.h"
#include "base/format.h"
#include "base/path.h"
#include "base/sha256.h"
#include "patcher/chunker.h"
#include "patcher/file_ops.h"
#include "patcher/paths.h"
#include "patcher/windows_names.h"

namespace qor::patcher {
namespace {

// The launcher keeps its state here; it belongs to one installation, never to a release.
constexpr std::string_view kStateFolder = "userdata";

// The launcher's own files beside the client: its log, its development endpoint and the two
// names a self-update leaves behind.
constexpr std::string_view kLauncherFiles[] = {"QorLauncher.log", "QorLauncher.dev.json",
                                               "QorLauncher.old", "QorLauncher.new"};

// Whether the launcher itself writes `path` (relative to the client folder). Publishing those
// would make every launcher fetch them over its own state.
bool launcherOwned(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  // Partial downloads and writability probes can be left in any folder the launcher writes to.
  if (name.ends_with(".qorpart") || name.starts_with(".qorwrite-")) return true;
  const bool topLevel = name.size() == path.size();
  return topLevel && (name == kStateFolder ||
                      std::ranges::find(kLauncherFiles, name) != std::end(kLauncherFiles));
}

// The length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid one (overlong
// forms, surrogates and values past U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t length = utf8SequenceLength(s, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// One file on disk, whatever name reaches it.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t id = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The files of PublishOptions::leaveOut as the walk meets them: names relative to the root, and
// the identities of those that exist.
class LeftOut {
 public:
  LeftOut(const std::string& root, const std::vector<std::string>& leaveOut) {
    const std::string absoluteRoot = absolutePath(root);
    const std::string prefix = absoluteRoot == "/" ? "/" : absoluteRoot + "/";
    for (const std::string& path : leaveOut) {
      if (const std::string absolute = absolutePath(path); absolute.starts_with(prefix)) {
        paths_.insert(absolute.substr(prefix.size()));
        temporaryPrefixes_.push_back(atomicTemporaryPrefix(absolute.substr(prefix.size())));
      }
      if (auto info = statPath(path)) identities_.push_back({info->volume, info->id});
    }
  }

  bool contains(const std::string& path, const FileInfo& info) const {
    return paths_.contains(path) ||
           std::ranges::any_of(temporaryPrefixes_,
                               [&](const std::string& p) { return path.starts_with(p); }) ||
           std::ranges::find(identities_, FileIdentity{info.volume, info.id}) != identities_.end();
  }

 private:
  std::set<std::string> paths_;
  // A left-out file may be rewritten while the walk runs: its temporaries go too.
  std::vector<std::string> temporaryPrefixes_;
  std::vector<FileIdentity> identities_;
};

struct Listed {
  std::string path;       // manifest path
  std::string local;      // where it is on disk
  std::int64_t size = 0;  // as the walk found it
};

// Collects the publishable files under a root, and every reason an entry cannot be published.
class FolderWalk {
 public:
  FolderWalk(const std::string& root, const LeftOut& leftOut) : root_(root), leftOut_(leftOut) {}

  // The listed files, sorted by path, or every problem met.
  Result<std::vector<Listed>> run() {
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
      const std::string relative = std::move(pending.back());
      pending.pop_back();
      folder(relative, pending);
    }
    if (!problems_.empty()) return fail(join(std::move(problems_)));
    // std::string compares bytes as unsigned values, which is the manifest's order.
    std::ranges::sort(files_, {}, &Listed::path);
    return std::move(files_);
  }

 private:
  // Visits the folder at `relative` (to the root); adds its subfolders to `pending`.
  void folder(const std::string& relative, std::vector<std::string>& pending) {
    auto names = listFolder(relative.empty() ? root_ : root_ + "/" + relative);
    if (!names) {
      problems_.push_back(errorf("publish: %w", names.error()));
      return;
    }
    for (const std::string& name : *names) {
      const std::string path = relative.empty() ? name : relative + "/" + name;
      if (launcherOwned(path)) continue;
      entry(path, pending);
    }
  }

  void entry(const std::string& path, std::vector<std::string>& pending) {
    const std::string local = root_ + "/" + path;
    auto info = statPath(local, /*followLinks=*/false);
    if (!info) {
      problems_.push_back(
          Error::fromErrno("publish: stat " + path, sysErrno(info.error()).value_or(EIO)));
    } else if (info->type == FileType::kLink) {
      // Following it could publish files from outside the folder; the launcher would write a
      // regular file in its place anyway.
      problems_.push_back(errorf("publish: %q is a symbolic link", path));
    } else if (info->type == FileType::kFolder) {
      pending.push_back(path);
    } else if (info->type != FileType::kRegular) {
      problems_.push_back(errorf("publish: %q is not a regular file", path));
    } else if (!leftOut_.contains(path, *info)) {
      file(path, info->size);
    }
  }

  void file(const std::string& path, std::int64_t size) {
    if (!isValidUtf8(path)) {
      problems_.push_back(errorf("publish: %q is not a valid UTF-8 name", path));
      return;
    }
    auto local = SafePath(root_, path);
    if (!local) {
      problems_.push_back(errorf("publish: %w", local.error()));
      return;
    }
    files_.push_back(Listed{path, std::move(*local), size});
  }

  const std::string& root_;
  const LeftOut& leftOut_;
  std::vector<Listed> files_;
  std::vector<Error> problems_;
};

// Marks the keep paths among the manifest's files; names every one that is not there.
Status markKept(std::vector<File>& files, const std::vector<std::string>& keep) {
  std::vector<Error> problems;
  for (const std::string& path : keep) {
    auto found = std::ranges::lower_bound(files, path, {}, &File::Path);
    if (found == files.end() || found->Path != path) {
      problems.push_back(errorf("publish: keep path %q is not in the folder", path));
      continue;
    }
    found->Keep = true;
  }
  if (!problems.empty()) return fail(join(std::move(problems)));
  return {};
}

// The same file at the same length and modification time.
bool sameVersion(const FileInfo& before, const FileInfo& after) {
  return before.volume == after.volume && before.id == after.id && before.size == after.size &&
         before.modUnixNano == after.modUnixNano;
}

// The reads of a file cut into chunks as it is hashed.
constexpr std::size_t kChunkingReadBlock = 1u << 20;

// The digest and the chunk list of a whole file, from one read of its bytes.
Result<ChunkList> hashAndChunk(const std::string& local) {
  auto file = fileOps().openForRead(local);
  if (!file) return fail(file.error());
  file->adviseSequential();
  ChunkList list;
  Sha256 hasher;
  ChunkCutter cutter([&list](const Chunk& chunk) { list.Chunks.push_back(chunk); });
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunkingReadBlock);
  for (;;) {
    auto got = file->read(buffer.get(), kChunkingReadBlock);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    const std::string_view bytes(buffer.get(), *got);
    hasher.update(bytes);
    cutter.update(bytes);
    list.Size += static_cast<std::int64_t>(*got);
  }
  cutter.finish();
  list.SHA256 = hasher.hexDigest();
  return list;
}

// Size and digest of one listed file, and its chunk list when `chunks` is given and the file is
// large enough to have one; refused when it was replaced, grown, shortened or written while it
// was being read.
Status hashListed(const Listed& listed, File& file, std::optional<ChunkList>* chunks = nullptr) {
  auto before = statPath(listed.local, /*followLinks=*/false);
  if (!before) return fail(before.error());
  if (before->type != FileType::kRegular) {
    return fail(format("%q is not a regular file", listed.path));
  }
  // Whether a file gets a chunk list was settled by the size it was listed with.
  if (before->size != listed.size) {
    return fail(format("%q changed while it was being hashed", listed.path));
  }
  std::int64_t size = 0;
  Result<std::string> digest;
  if (chunks != nullptr && before->size >= kChunkListMinFileSize) {
    auto list = hashAndChunk(listed.local);
    if (!list) return fail(list.error());
    size = list->Size;
    digest = list->SHA256;
    *chunks = std::move(*list);
  } else {
    digest = hashFile(listed.local, &size);
  }
  if (!digest) return fail(digest.error());
  auto after = statPath(listed.local, /*followLinks=*/false);
  if (!after || !sameVersion(*before, *after) || size != after->size) {
    return fail(format("%q changed while it was being hashed", listed.path));
  }
  file.Size = size;
  file.SHA256 = std::move(*digest);
  return {};
}

// Hashes the listed files on several threads; each thread takes the next unhashed file.
class ParallelHash {
 public:
  ParallelHash(const std::vector<Listed>& listed, std::vector<File>& files,
               const PublishProgress& onHashed, const ChunkListSink& onChunkList)
      : listed_(listed), files_(files), onHashed_(onHashed), onChunkList_(onChunkList) {}

  Status run(int workers) {
    const std::size_t threads =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), listed_.size());
    {
      std::vector<std::jthread> helpers;
      for (std::size_t i = 1; i < threads; ++i) {
        try {
          helpers.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          break;  // fewer threads only make it slower
        }
      }
      work();
    }
    if (firstError_) return fail(*firstError_);
    return {};
  }

 private:
  void work() {
    while (!failed_.load()) {
      const std::size_t i = next_.fetch_add(1);
      if (i >= listed_.size()) return;
      // Each slot is written by exactly one thread.
      std::optional<ChunkList> chunks;
      auto hashed = hashListed(listed_[i], files_[i], onChunkList_ ? &chunks : nullptr);
      std::lock_guard lock(mu_);
      if (hashed && chunks) hashed = onChunkList_(listed_[i].path, *chunks);
      if (!hashed) {
        if (!firstError_) firstError_ = errorf("publish: %w", hashed.error());
        failed_ = true;
        return;
      }
      if (onHashed_) onHashed_(++done_, listed_.size());
    }
  }

  const std::vector<Listed>& listed_;
  std::vector<File>& files_;
  const PublishProgress& onHashed_;
  const ChunkListSink& onChunkList_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex mu_;  // guards the members below and the calls of onHashed_ and onChunkList_
  std::size_t done_ = 0;
  std::optional<Error> firstError_;
};

}  // namespace

Result<Manifest> publishFolder(const std::string& root, const std::string& version,
                               const PublishOptions& options) {
  const LeftOut leftOut(root, options.leaveOut);
  auto listed = FolderWalk(root, leftOut).run();
  if (!listed) return fail(listed.error());

  Manifest manifest{version, std::vector<File>(listed->size())};
  for (std::size_t i = 0; i < listed->size(); ++i) {
    manifest.Files[i].Path = (*listed)[i].path;
    manifest.Files[i].Size = (*listed)[i].size;
  }
  // A release installs on every system: what Windows cannot store is refused on all of them.
  if (auto problems = windowsPathProblems(manifest.Files); !problems.empty()) {
    for (Error& problem : problems) problem = errorf("publish: %w", problem);
    return fail(join(std::move(problems)));
  }
  if (auto kept = markKept(manifest.Files, options.keep); !kept) return fail(kept.error());
  if (options.onListed) {
    if (auto checked = options.onListed(manifest.Files); !checked) return fail(checked.error());
  }

  ParallelHash hash(*listed, manifest.Files, options.onHashed, options.onChunkList);
  if (auto hashed = hash.run(options.workers); !hashed) return fail(hashed.error());
  return manifest;
}

}  // namespace qor::patcher
