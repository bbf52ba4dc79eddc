#include "patcher/working_names.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "base/file.h"
#include "base/format.h"
#include "patcher/download.h"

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

Status checkManifestPaths(const Manifest& manifest, std::string_view exeName) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(manifest.Files.size());
  for (const File& file : manifest.Files) {
    if (!seen.insert(file.Path).second) {
      return fail(errorf("manifest: path %q listed twice", file.Path));
    }
    if (isWorkingName(file.Path, exeName)) {
      return fail(errorf("manifest: path %q is one of the launcher's own files", file.Path));
    }
  }
  return {};
}

}  // namespace qor::patcher
