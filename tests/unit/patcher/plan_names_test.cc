// Planning in a client folder and with manifest paths outside ASCII, on every system: on Windows
// every path reaches the system as UTF-16, never through the ANSI code page.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/sha256.h"
#include "patcher/partial_file.h"
#include "patcher/plan.h"
#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using testing::fsPath;
using testing::TempDir;
using testing::writeBytes;

File fileOf(const std::string& path, const std::string& content) {
  const auto digest = sha256(content);
  return File{path, static_cast<std::int64_t>(content.size()), toHex(digest.data(), digest.size())};
}

TEST(Plan, JudgesAccentedPathsInAnAccentedClientFolder) {
  TempDir dir;
  const std::string root = dir.file("João/Jogos/Veyl Online");
  auto at = [&root](const std::string& path) {
    std::string local = root;
    local += '/';
    local += path;
    return local;
  };
  ASSERT_TRUE(makeDirs(at("mapas")));
  writeBytes(at("mapas/ação.pak"), "current");
  writeBytes(at("mapas/ação.pak") + std::string(kPartialSuffix), "left by a run");
  writeBytes(at("lição.txt"), "stale");
  writeBytes(at("sons"), "a plain file where a folder must be");

  const Manifest manifest{"7",
                          {fileOf("mapas/ação.pak", "current"), fileOf("lição.txt", "new lesson"),
                           fileOf("música/tema.ogg", "theme"), fileOf("sons/água.ogg", "water")}};
  Index index;
  std::vector<std::string> warnings;
  auto planned = plan(
      manifest, root, index, [](std::int64_t, std::int64_t) {},
      [&](const std::string& line) { warnings.push_back(line); });
  ASSERT_TRUE(planned) << planned.error().message();
  std::vector<std::string> paths;
  for (const File& file : planned->files) paths.push_back(file.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"lição.txt", "música/tema.ogg", "sons/água.ogg"}));
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(planned->failures.empty());

  ASSERT_EQ(planned->obstacles.count("sons/água.ogg"), 1u);
  EXPECT_EQ(planned->obstacles.at("sons/água.ogg").local, at("sons"));
  EXPECT_FALSE(planned->obstacles.at("sons/água.ogg").folder);

  // The file found current was hashed under its accented name and is indexed; the partial file
  // an earlier run left beside it is gone.
  ASSERT_EQ(index.entries().count("mapas/ação.pak"), 1u);
  EXPECT_EQ(index.entries().at("mapas/ação.pak").Size, 7);
  EXPECT_FALSE(std::filesystem::exists(fsPath(at("mapas/ação.pak") + std::string(kPartialSuffix))));
}

}  // namespace
}  // namespace qor::patcher
