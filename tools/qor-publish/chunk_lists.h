// The chunk lists of a release: written into the "chunks" folder beside the manifest, and the
// lists a previous run left there for files that are gone or now too small removed.
#pragma once

#include <set>
#include <string>

#include "base/error.h"
#include "patcher/chunk_list.h"

namespace qor::publish_tool {

class ChunkListFolder {
 public:
  // The lists of the release whose manifest is written to `manifestPath`.
  explicit ChunkListFolder(const std::string& manifestPath);

  // The folder the lists go to, "<folder of the manifest>/chunks".
  const std::string& folder() const { return folder_; }

  // Writes the list of the file at manifest path `path`, atomically and world-readable.
  [[nodiscard]] Status write(const std::string& path, const patcher::ChunkList& list);

  // Removes everything in the folder but the lists written by this object, and the folders
  // left empty; symbolic links are removed, never followed.
  [[nodiscard]] Status removeOthers() const;

 private:
  std::string release_;
  std::string folder_;
  std::set<std::string> written_;  // the files written, as folder_ + "/" + their name
};

// Whether `folder` is `root` or lies inside it (both as absolute, clean paths).
bool insideFolder(const std::string& folder, const std::string& root);

}  // namespace qor::publish_tool
