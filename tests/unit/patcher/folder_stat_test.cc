#include "patcher/folder_stat.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using testing::TempDir;
using testing::writeBytes;

// FolderStat must answer every path exactly as statFile does, in any order of folders: results,
// error kinds and error texts.
TEST(FolderStat, AnswersAsStatFile) {
  TempDir root;
  std::filesystem::create_directories(root.file("a/b"));
  writeBytes(root.file("a/one"), "1");
  writeBytes(root.file("a/two"), "22");
  writeBytes(root.file("a/b/three"), "333");
  writeBytes(root.file("top"), "4444");
  writeBytes(root.file("plain-file"), "");
  std::filesystem::create_directory_symlink("loop", root.file("loop"));
  std::filesystem::create_directory_symlink("a", root.file("link-to-a"));
  std::filesystem::create_symlink("missing", root.file("dangling"));

  const std::string longName(NAME_MAX + 1, 'n');
  // A folder the system takes whole, while its path with "/one" is one byte too long.
  std::string nearlyTooLong = root.path();
  while (nearlyTooLong.size() + 2 <= PATH_MAX - 5) nearlyTooLong += "/.";
  if (nearlyTooLong.size() < PATH_MAX - 5) nearlyTooLong += '/';
  nearlyTooLong += "/a";
  ASSERT_EQ(nearlyTooLong.size() + std::string("/one").size(), std::size_t{PATH_MAX} + 1);
  ASSERT_TRUE(statFile(nearlyTooLong));
  const std::string paths[] = {
      root.file("a/one"),
      root.file("a/two"),
      root.file("a/missing"),
      root.file("a/b/three"),
      root.file("a/one"),  // back to a folder used before
      root.file("link-to-a/two"),
      root.file("a/b"),
      root.file("a/b/"),
      root.file("a/b/../two"),
      root.file("a/."),
      root.file("absent/one"),
      root.file("absent/two"),
      root.file("absent/deeper/three"),
      root.file("plain-file/x"),
      root.file("loop/x"),
      root.file("dangling/x"),
      root.file("dangling"),
      root.file("a/" + longName),
      nearlyTooLong + "/one",
      root.path() + "//a//one",
      "/",
      root.file("a") + std::string(1, '\0') + "/one",  // the system reads up to the NUL
      "relative-and-missing",
      "relative/missing",
  };
  FolderStat folders;
  for (const std::string& path : paths) {
    const auto expected = statFile(path);
    const auto got = folders.stat(path);
    ASSERT_EQ(bool(got), bool(expected)) << path;
    if (expected) {
      EXPECT_EQ(got->size, expected->size) << path;
      EXPECT_EQ(got->modUnixNano, expected->modUnixNano) << path;
    } else {
      EXPECT_EQ(got.error().message(), expected.error().message()) << path;
      EXPECT_EQ(is(got.error(), kNotExist), is(expected.error(), kNotExist)) << path;
    }
  }
}

}  // namespace
}  // namespace qor::patcher
