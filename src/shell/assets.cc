/*
 * Finds embedded files by binary search, so the table must be sorted by path.
 */
#include "shell/assets.h"

#include <algorithm>

namespace qor::shell {

std::span<const Asset> allAssets() { return detail::kEmbeddedAssets; }

const Asset* findAsset(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  const auto assets = allAssets();
  const auto found = std::lower_bound(
      assets.begin(), assets.end(), path,
      [](const Asset& asset, std::string_view wanted) { return asset.path < wanted; });
  // The search stops at the first path not less than the wanted one: "index.htm" may land on
  // "index.html".
  if (found == assets.end() || found->path != path) return nullptr;
  return &*found;
}

}  // namespace qor::shell
