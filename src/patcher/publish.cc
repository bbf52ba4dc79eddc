#include "patcher/publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "patcher/file_ops.h"
#include "patcher/paths.h"

namespace qor::patcher {
namespace {

// The launcher keeps its state here; it belongs to one installation, never to a release.
constexpr std::string_view kStateFolder = "userdata";

// The launcher's own files beside the client: its log, its development endpoint and the two
// names a self-update leaves behind.
constexpr std::string_view kLauncherFiles[] = {"QorLauncher.log", "QorLauncher.dev.json",
                                               "QorLauncher.old", "QorLauncher.new"};

bool isLauncherLeftover(std::string_view name, bool topLevel) {
  // Partial downloads and writability probes can be left in any folder the launcher writes to.
  if (name.ends_with(".qorpart") || name.starts_with(".qorwrite-")) return true;
  return topLevel && std::ranges::find(kLauncherFiles, name) != std::end(kLauncherFiles);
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

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct Listed {
  std::string path;   // manifest path
  std::string local;  // where it is on disk
};

// Collects the publishable files under a root, depth first.
class FolderWalk {
 public:
  explicit FolderWalk(const std::string& root) : root_(root) {}

  Status folder(const std::string& relative) {
    const std::string local = relative.empty() ? root_ : root_ + "/" + relative;
    DirHandle dir(::opendir(local.c_str()));
    if (!dir) return fail(Error::fromErrno("publish: open folder " + local, errno));
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) return fail(Error::fromErrno("publish: read folder " + local, errno));
        return {};
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (auto added = this->entry(dir.get(), relative, name); !added) return added;
    }
  }

  std::vector<Listed>& files() { return files_; }

 private:
  Status entry(DIR* dir, const std::string& relative, std::string_view name) {
    const bool topLevel = relative.empty();
    const std::string path = topLevel ? std::string(name) : relative + "/" + std::string(name);
    struct stat info {};
    if (::fstatat(::dirfd(dir), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(Error::fromErrno("publish: stat " + path, errno));
    }
    if (S_ISLNK(info.st_mode)) {
      // Following it could publish files from outside the folder; the launcher would write a
      // regular file in its place anyway.
      return fail(errorf("publish: %q is a symbolic link", path));
    }
    if (S_ISDIR(info.st_mode)) {
      if (topLevel && name == kStateFolder) return {};
      return folder(path);
    }
    if (!S_ISREG(info.st_mode)) return fail(errorf("publish: %q is not a regular file", path));
    if (isLauncherLeftover(name, topLevel)) return {};
    if (!isValidUtf8(path)) {
      return fail(errorf("publish: %q is not a valid UTF-8 name", path));
    }
    auto local = SafePath(root_, path);
    if (!local) return fail(errorf("publish: %w", local.error()));
    files_.push_back(Listed{path, std::move(*local)});
    return {};
  }

  const std::string& root_;
  std::vector<Listed> files_;
};

// Hashes the listed files on several threads; each thread takes the next unhashed file.
class ParallelHash {
 public:
  ParallelHash(const std::vector<Listed>& listed, std::vector<File>& files)
      : listed_(listed), files_(files) {}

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
      std::int64_t size = 0;
      auto digest = hashFile(listed_[i].local, &size);
      if (!digest) {
        std::lock_guard lock(mu_);
        if (!firstError_) firstError_ = errorf("publish: %w", digest.error());
        failed_ = true;
        return;
      }
      // Each slot is written by exactly one thread.
      files_[i].Size = size;
      files_[i].SHA256 = std::move(*digest);
    }
  }

  const std::vector<Listed>& listed_;
  std::vector<File>& files_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex mu_;
  std::optional<Error> firstError_;
};

}  // namespace

Result<Manifest> publishFolder(const std::string& root, const std::string& version,
                               const std::vector<std::string>& keep, int workers) {
  FolderWalk walk(root);
  if (auto walked = walk.folder(""); !walked) return fail(walked.error());
  std::vector<Listed>& listed = walk.files();
  // std::string compares bytes as unsigned values, which is the manifest's order.
  std::ranges::sort(listed, {}, &Listed::path);

  Manifest manifest{version, std::vector<File>(listed.size())};
  for (std::size_t i = 0; i < listed.size(); ++i) manifest.Files[i].Path = listed[i].path;
  for (const std::string& path : keep) {
    auto found = std::ranges::lower_bound(manifest.Files, path, {}, &File::Path);
    if (found == manifest.Files.end() || found->Path != path) {
      return fail(errorf("publish: keep path %q is not in the folder", path));
    }
    found->Keep = true;
  }

  ParallelHash hash(listed, manifest.Files);
  if (auto hashed = hash.run(workers); !hashed) return fail(hashed.error());
  return manifest;
}

}  // namespace qor::patcher
