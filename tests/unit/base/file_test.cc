#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qor {
namespace {

using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

TEST(ReadFile, ReadsWholeFileAndClassifiesMissing) {
  TempDir dir;
  writeBytes(dir.file("a"), std::string("x\0y", 3));
  EXPECT_EQ(readFile(dir.file("a")).value(), std::string("x\0y", 3));

  auto missing = readFile(dir.file("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kNotExist));
  EXPECT_EQ(missing.error().message(), "open " + dir.file("nope") + ": No such file or directory");

  auto missingFolder = readFile(dir.file("nope/inner"));
  ASSERT_FALSE(missingFolder);
  EXPECT_TRUE(is(missingFolder.error(), kNotExist));
}

TEST(ReadFile, RefusesFilesPastTheLimit) {
  TempDir dir;
  writeBytes(dir.file("big"), std::string(11, 'x'));
  EXPECT_TRUE(readFile(dir.file("big"), 11));
  auto tooBig = readFile(dir.file("big"), 10);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), dir.file("big") + ": file is larger than 10 bytes");
}

TEST(WriteFileAtomic, ReplacesContentWithModeAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.file("settings.ini");
  writeBytes(path, "old content that is longer");
  ::umask(077);
  ASSERT_TRUE(writeFileAtomic(path, "new"));
  ::umask(022);
  EXPECT_EQ(readBytes(path), "new");
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0644));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(WriteFileAtomic, FailureKeepsOldContent) {
  TempDir dir;
  const std::string path = dir.file("target");
  // A folder where the temporary file should go makes the write fail before the rename.
  std::filesystem::create_directory(path + ".tmp");
  writeBytes(path, "old");
  auto result = writeFileAtomic(path, "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(readBytes(path), "old");

  auto missingFolder = writeFileAtomic(dir.file("no/such/file"), "x");
  ASSERT_FALSE(missingFolder);
  EXPECT_TRUE(is(missingFolder.error(), kNotExist));
}

}  // namespace
}  // namespace qor
