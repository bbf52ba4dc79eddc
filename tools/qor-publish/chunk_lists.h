// The chunk lists of a release: written into the "chunks" folder beside the manifest, and the
// lists an earlier run left there for files that are gone or now too small removed. The folder
// may hold anything else an operator put there; none of it is ever replaced or removed.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "patcher/chunk_list.h"
#include "patcher/manifest.h"

namespace qor::publish_tool {

class ChunkListFolder {
 public:
  // The lists of the release whose manifest is written to `manifestPath`. `previous`, when
  // given, is the manifest an earlier run left there: the lists named after its files are the
  // ones that run wrote.
  ChunkListFolder(const std::string& manifestPath, const patcher::Manifest* previous);

  // The folder the lists go to, "<folder of the manifest>/chunks".
  const std::string& folder() const { return folder_; }

  // Takes the listed files of the release (sizes known, digests not yet) and refuses, naming
  // each, the lists that could not be written without taking the place of something that is
  // not a chunk list: a folder, a file that does not read as one, or a name that another list
  // needs as its folder. Nothing is written before every list has passed.
  [[nodiscard]] Status plan(const std::vector<patcher::File>& files);

  // Writes the list of the file at manifest path `path`, atomically and world-readable; the
  // path must be one plan() took. Creating the folder, it leaves a mark in it that it did.
  [[nodiscard]] Status write(const std::string& path, const patcher::ChunkList& list);

  // Removes the files this run did not write that are recognisably chunk lists of an earlier
  // one: files that read as chunk lists and are named after a file of the previous manifest
  // or, in a folder this tool made, end in ".json"; then the folders their removal emptied.
  // Symbolic links are never followed nor removed; anything else stays.
  [[nodiscard]] Status removeStale() const;

 private:
  std::string release_;
  std::string folder_;
  // The previous manifest's lists, "chunks/<path>.json", with the size of the file.
  std::map<std::string, std::int64_t> previous_;
  // The lists plan() took, by manifest path.
  std::set<std::string> planned_;
  std::set<std::string> written_;  // the files written, as release_ + "/" + their name
};

// Whether `folder` is `root` or lies inside it, by their names or with their symbolic links
// resolved as far as they exist.
bool insideFolder(const std::string& folder, const std::string& root);

}  // namespace qor::publish_tool
