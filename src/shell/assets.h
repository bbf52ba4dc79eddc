// The page's files, compiled into the launcher from frontend/dist.
#pragma once

#include <span>
#include <string_view>

namespace qor::shell {

struct Asset {
  std::string_view path;   // relative to the page's folder: "index.html", "fonts/x.woff2"
  std::string_view mime;   // the Content-Type to serve it with
  std::string_view bytes;  // the file's content; lives as long as the program
};

// The file a request path names: "/" and "" name "index.html"; one leading "/" is ignored.
// Null when no embedded file has that path (paths match exactly, so ".." never escapes).
const Asset* findAsset(std::string_view path);

// Every embedded file, sorted by path.
std::span<const Asset> allAssets();

namespace detail {
// Defined by the file that cmake/EmbedAssets.cmake generates.
extern const std::span<const Asset> kEmbeddedAssets;
}  // namespace detail

}  // namespace qor::shell
