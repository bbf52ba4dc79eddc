#include "patcher/folder_stat.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>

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
      EXPECT_EQ(got->type, expected->type) << path;
      EXPECT_EQ(got->permissions, expected->permissions) << path;
    } else {
      EXPECT_EQ(got.error().message(), expected.error().message()) << path;
      EXPECT_EQ(is(got.error(), kNotExist), is(expected.error(), kNotExist)) << path;
    }
    // The folder looked in is the one the path's folder part leads to, links followed.
    if (const auto folder = folders.folder()) {
      struct stat info {};
      const std::string parent = path.substr(0, path.rfind('/'));
      ASSERT_EQ(::stat(parent.c_str(), &info), 0) << path;
      EXPECT_EQ(*folder, (FolderStat::Identity{info.st_dev, info.st_ino})) << path;
    }
  }
}

// Removing takes away the name alone, as unlink does: never a folder, never what a link leads to.
TEST(FolderStat, RemovesANameAsUnlinkWould) {
  TempDir root;
  std::filesystem::create_directories(root.file("a/b"));
  writeBytes(root.file("a/one"), "1");
  writeBytes(root.file("a/two"), "2");
  writeBytes(root.file("top"), "4");
  std::filesystem::create_symlink("../top", root.file("a/link"));
  std::filesystem::create_directory_symlink("a", root.file("link-to-a"));
  FolderStat folders;
  for (const char* name : {"a/one", "a/link", "a/b", "link-to-a/two", "absent/x", "a/missing"}) {
    folders.remove(root.file(name));
  }
  EXPECT_FALSE(std::filesystem::exists(root.file("a/one")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root.file("a/link"))));
  EXPECT_TRUE(std::filesystem::exists(root.file("top")));
  EXPECT_TRUE(std::filesystem::is_directory(root.file("a/b")));
  EXPECT_FALSE(std::filesystem::exists(root.file("a/two")))
      << "a linked folder is a folder, as everywhere in the client";
  EXPECT_TRUE(std::filesystem::is_symlink(root.file("link-to-a")));
}

// Two paths reach one entry exactly when their folders answer alike and their names match.
TEST(FolderStat, TellsWhichFolderAPathLooksIn) {
  TempDir root;
  std::filesystem::create_directories(root.file("a"));
  std::filesystem::create_directories(root.file("b"));
  std::filesystem::create_directory_symlink("a", root.file("link-to-a"));
  FolderStat folders;
  auto folderOf = [&folders](const std::string& path) {
    (void)folders.stat(path);
    return folders.folder();
  };
  const auto a = folderOf(root.file("a/x"));
  ASSERT_TRUE(a);
  EXPECT_EQ(folderOf(root.file("link-to-a/y")), a);
  EXPECT_EQ(folderOf(root.file("a/../a/z")), a);
  EXPECT_NE(folderOf(root.file("b/x")), a);
  EXPECT_FALSE(folderOf(root.file("absent/x"))) << "a missing folder is no folder";
  EXPECT_FALSE(folderOf("no-folder-part")) << "the plain call looks in no folder of its own";
}

}  // namespace
}  // namespace qor::patcher
