#include "chunk_lists.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "base/file_io.h"
#include "base/format.h"
#include "base/path.h"

namespace qor::publish_tool {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderName = "chunks";

// Left in a chunks folder this tool made, so that a later run knows every chunk list in it
// for its own even when the manifest that named them is gone. Never a list's name: those all
// end in ".json".
constexpr std::string_view kMarkName = ".qor-publish";
constexpr std::string_view kMarkText =
    "qor-publish made this folder. It removes from it the chunk lists it wrote that a later\n"
    "release no longer needs, and nothing else.\n";

// The most read of a file to tell whether it is a chunk list when no manifest gives the size of
// the file it would describe: enough for files of several GiB.
constexpr std::int64_t kUnsizedListCap = 64ll << 20;

Error fsError(std::string_view what, const std::string& path, const std::error_code& code) {
  return Error::fromErrno(format("%s %s", what, path), code.value());
}

// What a name leads to when it does lead somewhere (links not followed unless `follow`).
std::optional<FileType> typeAt(const std::string& path, bool follow) {
  auto info = statPath(path, follow);
  if (!info) return std::nullopt;
  return info->type;
}

// Whether the regular file at `local` reads, within `cap` bytes, as a chunk list.
bool isChunkList(const std::string& local, std::int64_t cap) {
  auto text = readFile(local, static_cast<std::size_t>(cap));
  return text && patcher::decodeChunkList(*text).has_value();
}

}  // namespace

ChunkListFolder::ChunkListFolder(const std::string& manifestPath, const patcher::Manifest* previous)
    : release_(dirName(manifestPath)), folder_(joinPath(release_, kFolderName)) {
  if (previous == nullptr) return;
  for (const patcher::File& file : previous->Files) {
    if (file.Size >= patcher::kChunkListMinFileSize) {
      previous_.emplace(patcher::chunkListFile(file.Path), file.Size);
    }
  }
}

Status ChunkListFolder::plan(const std::vector<patcher::File>& files) {
  std::map<std::string, const patcher::File*> lists;  // by "chunks/<path>.json"
  for (const patcher::File& file : files) {
    if (file.Size >= patcher::kChunkListMinFileSize) {
      lists.emplace(patcher::chunkListFile(file.Path), &file);
    }
  }
  std::vector<Error> problems;
  const auto top = typeAt(folder_, true);
  const bool topBlocked = top && *top != FileType::kFolder;
  for (const auto& [name, file] : lists) {
    // In byte order, the names inside the folder `name` follow it directly.
    if (auto inside = lists.lower_bound(name + "/");
        inside != lists.end() && inside->first.starts_with(name + "/")) {
      problems.push_back(errorf(
          "publish: the chunk lists of %q and %q cannot both be written: the second needs %q "
          "as its folder",
          file->Path, inside->second->Path, joinPath(release_, name)));
      continue;
    }
    // Every folder on the way must be a folder (the chunks folder may be a link to one).
    std::string blocked = topBlocked ? folder_ : "";
    for (std::size_t slash = name.find('/', kFolderName.size() + 1);
         blocked.empty() && slash != std::string::npos; slash = name.find('/', slash + 1)) {
      const std::string local = joinPath(release_, name.substr(0, slash));
      const auto type = typeAt(local, false);
      if (!type) break;
      if (*type != FileType::kFolder) blocked = local;
    }
    if (!blocked.empty()) {
      problems.push_back(errorf("publish: the chunk list of %q needs a folder where %q is not one",
                                file->Path, blocked));
      continue;
    }
    const std::string local = joinPath(release_, name);
    if (const auto type = typeAt(local, false)) {
      if (*type == FileType::kFolder) {
        problems.push_back(
            errorf("publish: the chunk list of %q would take the place of the folder %q",
                   file->Path, local));
        continue;
      }
      // An earlier run's list of this file, or of an older version of it, is replaced.
      const auto previous = previous_.find(name);
      const std::int64_t cap = std::max(
          {kUnsizedListCap, patcher::maxChunkListBytes(file->Size),
           patcher::maxChunkListBytes(previous != previous_.end() ? previous->second : 0)});
      if (*type != FileType::kRegular || !isChunkList(local, cap)) {
        problems.push_back(
            errorf("publish: the chunk list of %q would replace %q, which is not a chunk list",
                   file->Path, local));
        continue;
      }
    }
    planned_.insert(file->Path);
  }
  if (!problems.empty()) return fail(join(std::move(problems)));
  return {};
}

Status ChunkListFolder::write(const std::string& path, const patcher::ChunkList& list) {
  if (!planned_.contains(path)) {
    return fail(format("publish: %q grew to a chunk list's size while it was published", path));
  }
  if (auto info = statPath(folder_, false); !info) {
    if (!is(info.error(), kNotExist)) return fail(info.error());
    if (auto made = makeDirs(folder_); !made) return made;
    if (auto marked = writeFileAtomic(joinPath(folder_, kMarkName), kMarkText, 0644); !marked) {
      return marked;
    }
  }
  const std::string local = joinPath(release_, patcher::chunkListFile(path));
  if (auto made = makeDirs(dirName(local)); !made) return made;
  // World-readable, so that a web server's workers may serve it.
  if (auto written = writeFileAtomic(local, patcher::encodeChunkList(list) + "\n", 0644);
      !written) {
    return written;
  }
  written_.insert(local);
  return {};
}

Status ChunkListFolder::removeStale() const {
  std::error_code code;
  // A chunks folder that is a link to another place is the operator's arrangement: left alone.
  if (typeAt(folder_, false) != FileType::kFolder) return {};
  const bool made = typeAt(joinPath(folder_, kMarkName), false) == FileType::kRegular;
  std::vector<std::string> stale;
  fs::recursive_directory_iterator it(fsPathOf(folder_), code), end;
  for (; !code && it != end; it.increment(code)) {
    if (!it->is_regular_file(code) || it->is_symlink(code)) continue;
    const std::string local = utf8Of(it->path());
    if (written_.contains(local)) continue;
    const std::string name = std::string(kFolderName) + local.substr(folder_.size());
    const auto previous = previous_.find(name);
    std::int64_t cap = 0;
    if (previous != previous_.end()) {
      cap = std::max(kUnsizedListCap, patcher::maxChunkListBytes(previous->second));
    } else if (made && name.ends_with(".json")) {
      cap = kUnsizedListCap;
    } else {
      continue;
    }
    if (isChunkList(local, cap)) stale.push_back(local);
  }
  if (code) return fail(fsError("read folder", folder_, code));
  std::set<std::string> emptied;
  for (const std::string& path : stale) {
    if (auto removed = removeFile(path); !removed && !is(removed.error(), kNotExist)) {
      return removed;
    }
    for (std::string parent = dirName(path); parent.size() > folder_.size();
         parent = dirName(parent)) {
      emptied.insert(parent);
    }
  }
  // Deepest first, so that a folder holding only emptied folders goes too. Only a folder that
  // is empty is removed: one that still holds anything stays.
  std::vector<std::string> folders(emptied.begin(), emptied.end());
  std::ranges::sort(folders, std::greater<>{}, &std::string::size);
  for (const std::string& folder : folders) (void)removeEmptyFolder(folder);
  return {};
}

bool insideFolder(const std::string& folder, const std::string& root) {
  const auto inside = [](const std::string& path, const std::string& top) {
    return top == "/" || path == top || path.starts_with(top + "/");
  };
  const auto resolve = [](const std::string& path) {
    std::error_code code;
    const fs::path resolved = fs::weakly_canonical(fsPathOf(absolutePath(path)), code);
    return code ? absolutePath(path) : cleanPath(utf8Of(resolved));
  };
  // By name, and by where the names lead.
  return inside(absolutePath(folder), absolutePath(root)) || inside(resolve(folder), resolve(root));
}

}  // namespace qor::publish_tool
