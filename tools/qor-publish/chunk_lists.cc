#include "chunk_lists.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"

namespace qor::publish_tool {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderName = "chunks";

Error fsError(std::string_view what, const fs::path& path, const std::error_code& code) {
  return Error::fromErrno(format("%s %s", what, path.string()), code.value());
}

}  // namespace

ChunkListFolder::ChunkListFolder(const std::string& manifestPath)
    : release_(dirName(manifestPath)), folder_(joinPath(release_, kFolderName)) {}

Status ChunkListFolder::write(const std::string& path, const patcher::ChunkList& list) {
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

Status ChunkListFolder::removeOthers() const {
  std::error_code code;
  if (!fs::is_directory(fs::symlink_status(folder_, code))) return {};
  std::vector<fs::path> stale;
  std::vector<fs::path> folders;
  fs::recursive_directory_iterator it(folder_, code), end;
  for (; !code && it != end; it.increment(code)) {
    const fs::path& entry = it->path();
    if (it->is_directory(code) && !it->is_symlink(code)) {
      folders.push_back(entry);
      continue;
    }
    if (!written_.contains(entry.string())) stale.push_back(entry);
  }
  if (code) return fail(fsError("read folder", folder_, code));
  for (const fs::path& path : stale) {
    if (!fs::remove(path, code) && code) return fail(fsError("remove", path, code));
  }
  // Deepest first, so that a folder holding only empty folders goes too.
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    if (fs::is_empty(*folder, code) && !code) fs::remove(*folder, code);
  }
  return {};
}

bool insideFolder(const std::string& folder, const std::string& root) {
  const std::string absoluteFolder = absolutePath(folder);
  const std::string absoluteRoot = absolutePath(root);
  if (absoluteRoot == "/") return true;
  return absoluteFolder == absoluteRoot || absoluteFolder.starts_with(absoluteRoot + "/");
}

}  // namespace qor::publish_tool
