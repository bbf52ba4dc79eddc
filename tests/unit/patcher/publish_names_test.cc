// Publishing a client folder whose name and files are outside ASCII, on every system: on Windows
// the walk reads names as UTF-16 and lists them as the UTF-8 the manifest carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/path.h"
#include "base/sha256.h"
#include "patcher/publish.h"
#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using testing::TempDir;
using testing::writeBytes;

std::string digestOf(const std::string& content) {
  const auto d = sha256(content);
  return toHex(d.data(), d.size());
}

TEST(PublishFolder, ListsAccentedNamesOfAnAccentedFolderAndLeavesTheLaunchersOut) {
  TempDir dir;
  const std::string root = dir.file("Veyl Online ção");
  auto at = [&root](const std::string& path) {
    std::string local = root;
    local += '/';
    local += path;
    return local;
  };
  ASSERT_TRUE(makeDirs(at("mapas")));
  ASSERT_TRUE(makeDirs(at("userdata")));
  writeBytes(at("ção.dat"), "accented");
  writeBytes(at("mapas/ação.pak"), "map");
  writeBytes(at("Leia-me.txt"), "read me");
  // The launcher's own files and leftovers, and the manifest being written into the folder.
  writeBytes(at("userdata/patch-index.json"), "{}");
  writeBytes(at("QorLauncher.log"), "log");
  writeBytes(at("mapas/ação.pak.qorpart"), "partial");
  writeBytes(at("manifesto.json"), "{}");

  auto manifest = publishFolder(root, "3", {.leaveOut = {at("manifesto.json")}});
  ASSERT_TRUE(manifest) << manifest.error().message();
  std::vector<std::string> paths;
  for (const File& file : manifest->Files) paths.push_back(file.Path);
  // Bytes, not letters: upper case first, UTF-8 after ASCII.
  EXPECT_EQ(paths, (std::vector<std::string>{"Leia-me.txt", "mapas/ação.pak", "ção.dat"}));
  ASSERT_EQ(manifest->Files.size(), 3u);
  EXPECT_EQ(manifest->Files[1].Size, 3);
  EXPECT_EQ(manifest->Files[1].SHA256, digestOf("map"));
  EXPECT_EQ(manifest->Files[2].SHA256, digestOf("accented"));
}

}  // namespace
}  // namespace qor::patcher
