// The asset embedding, checked on a fixture folder of its own (the real page changes).
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qor::shell {
namespace {

// Reads the fixture from disk while the test runs, so embedded bytes are compared with their
// source. The folder macro needs no closing slash, as one is added here.
std::string fixtureFile(const std::string& path) {
  std::string full = QOR_ASSETS_FIXTURE;
  full += '/';
  full += path;
  return testing::readBytes(full);
}

TEST(AssetsTest, EmbedsEveryFileByteForByteWithItsType) {
  // Style.CSS shows that the type ignores the extension's case while the path keeps it. NOTES has
  // no extension and empty.txt has one without a type of its own, so both fall back to
  // application/octet-stream.
  const struct {
    const char* path;
    const char* mime;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"Style.CSS", "text/css; charset=utf-8"},
      {"img/logo.svg", "image/svg+xml"},
      {"img/bytes.png", "image/png"},  // every byte value, NUL and quotes included
      {"fonts/f.woff2", "font/woff2"},
      {"data.json", "application/json"},
      {"favicon.ico", "image/x-icon"},
      {"empty.txt", "application/octet-stream"},
      {"NOTES", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Asset* asset = findAsset(c.path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->path, c.path);
    EXPECT_EQ(asset->mime, c.mime);
    EXPECT_EQ(asset->bytes, fixtureFile(c.path));
  }
  // The loop shows that the ten rows are embedded; the equal count shows that nothing else is.
  EXPECT_EQ(allAssets().size(), std::size(cases));
}

TEST(AssetsTest, ListsThePathsSorted) {
  std::vector<std::string> paths;
  for (const auto& asset : allAssets()) paths.emplace_back(asset.path);
  // Byte order puts capitals first: NOTES, Style.CSS, app.js.
  EXPECT_TRUE(std::ranges::is_sorted(paths));
}

TEST(AssetsTest, FindsRequestPaths) {
  // One leading slash is dropped and the rest must equal a stored path as it stands:
  // /img/../index.html is not resolved, although index.html exists.
  const struct {
    const char* request;
    const char* found;  // null: no asset
  } cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/img/logo.svg", "img/logo.svg"},
      {"img/logo.svg", "img/logo.svg"},
      {"/img", nullptr},
      {"/img/", nullptr},
      {"//index.html", nullptr},
      {"/../index.html", nullptr},
      {"/img/../index.html", nullptr},
      {"/style.css", nullptr},  // paths are case-sensitive
      {"/.hidden", nullptr},    // hidden files are not embedded
      {"/index.html?x=1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const Asset* asset = findAsset(c.request);
    if (c.found == nullptr) {
      EXPECT_EQ(asset, nullptr);
    } else {
      ASSERT_NE(asset, nullptr);
      EXPECT_EQ(asset->path, c.found);
    }
  }
}

}  // namespace
}  // namespace qor::shell
