/*
 * Works on path text alone and never looks at the disk. joinPath and dirName build a string and
 * hand it to cleanPath, which asks pathRoot how much of the front is fixed, so the system's root
 * rules apply to them too. baseName only cuts and cleans nothing.
 */
#include "base/path.h"

#include <vector>

namespace qor {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const std::size_t rootLength = pathRoot(path);
  const std::string_view root = path.substr(0, rootLength);
  const bool rooted = rootLength > 0;
  std::vector<std::string_view> segments;
  std::size_t start = rootLength;
  // An `end` at the end of the text puts `start` one past it and stops the loop. "a/../../b"
  // pushes "a", pops it, keeps the second ".." and gives "../b"; "/a/../../b" drops that ".." and
  // gives "/b".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == ".") {
      // nothing
    } else if (segment == "..") {
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(segment);
      }
    } else {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out(root);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // The root "/" already ends in a slash, while "//server/share" needs one before the first
    // segment.
    if (!out.empty() && out.back() != '/') out += '/';
    out += segments[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view base, std::string_view name) {
  if (base.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(base);
  std::string joined(base);
  // A root that ends in "/" takes no second one, which would make "//name" a network share.
  if (joined.back() != '/') joined += '/';
  joined += name;
  return cleanPath(joined);
}

std::string dirName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/name" gives "/" and not ".".
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::filesystem::path fsPathOf(std::string_view path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string utf8Of(const std::filesystem::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace qor
