#include "patcher/working_names.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "patcher/download.h"
#include "patcher/paths.h"

namespace qor::patcher {
namespace {

constexpr std::string_view kProbePrefix = ".qorwrite-";

// Whether `p` is `name` or lies inside a folder of that name.
bool isOrInside(std::string_view p, std::string_view name) {
  return p.starts_with(name) && (p.size() == name.size() || p[name.size()] == '/');
}

// Whether `p` is a folder holding `name`, so that a file at `p` would stand in its way.
bool holds(std::string_view p, std::string_view name) {
  return name.size() > p.size() && name.starts_with(p) && name[p.size()] == '/';
}

bool collides(std::string_view p, std::string_view name) {
  return isOrInside(p, name) || holds(p, name);
}

bool hasWorkingSegment(std::string_view p) {
  std::size_t start = 0;
  while (start <= p.size()) {
    const std::size_t slash = std::min(p.find('/', start), p.size());
    const std::string_view segment = p.substr(start, slash - start);
    if (segment.ends_with(kPartialSuffix) || segment.starts_with(kProbePrefix)) return true;
    start = slash + 1;
  }
  return false;
}

// Whether `p` is, lies inside or holds one of the launcher's files of the state folder, or one
// of their temporary files.
bool isStateFile(std::string_view p) {
  if (p == kStateFolderName) return true;  // a file that stands in the way of every one of them
  if (!isOrInside(p, kStateFolderName)) return false;
  const std::string_view inside = p.substr(kStateFolderName.size() + 1);
  const std::string_view name = inside.substr(0, inside.find('/'));
  for (const std::string_view own : kStateFileNames) {
    const std::string temporary = std::string(own) + ".tmp";
    if (name == own || name == temporary ||
        name.starts_with(atomicTemporaryPrefix(std::string(own)))) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool isWorkingName(std::string_view p, std::string_view exeName) {
  if (hasWorkingSegment(p) || isStateFile(p)) return true;
  const std::string fresh = std::string(exeName) + ".new";
  const std::string old = std::string(exeName) + ".old";
  return collides(p, fresh) || collides(p, old);
}

Status checkManifestPaths(const Manifest& manifest, std::string_view exeName, bool foldCase) {
  // Folded names are kept here for the set to point into; unfolded ones are the manifest's own.
  std::vector<std::string> folded;
  if (foldCase) {
    folded.reserve(manifest.Files.size());
    for (const File& file : manifest.Files) folded.push_back(foldName(file.Path));
  }
  const std::string exe = foldCase ? foldName(exeName) : std::string(exeName);
  std::unordered_map<std::string_view, std::size_t> seen;  // compared name -> first position
  seen.reserve(manifest.Files.size());
  for (std::size_t i = 0; i < manifest.Files.size(); ++i) {
    const std::string& path = manifest.Files[i].Path;
    const std::string_view compared = foldCase ? std::string_view(folded[i]) : path;
    if (const auto [first, fresh] = seen.emplace(compared, i); !fresh) {
      const std::string& other = manifest.Files[first->second].Path;
      if (other == path) return fail(errorf("manifest: path %q listed twice", path));
      return fail(
          errorf("manifest: paths %q and %q name one file in a client folder that ignores "
                 "case",
                 other, path));
    }
    if (isWorkingName(compared, exe)) {
      return fail(errorf("manifest: path %q is one of the launcher's own files", path));
    }
  }
  return {};
}

}  // namespace qor::patcher
