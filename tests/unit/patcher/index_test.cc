#include "patcher/index.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

TEST(Index, UnusableFilesLoadEmpty) {
  TempDir dir;
  const std::string path = dir.file("patch-index.json");
  EXPECT_TRUE(LoadIndex(path).entries().empty()) << "missing";
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""},         {"truncated", R"({"a":{"size":1,"mod":2,"sha256":"ab"},"b":{"si)"},
      {"null", "null"},      {"array", "[1,2]"},
      {"not json", "hello"},
  };
  for (const Case& c : cases) {
    writeBytes(path, c.content);
    EXPECT_TRUE(LoadIndex(path).entries().empty()) << c.name;
  }
}

TEST(Index, EntriesOfTheWrongShapeAreLeftOut) {
  TempDir dir;
  const std::string path = dir.file("patch-index.json");
  writeBytes(
      path,
      R"({"good":{"size":1,"mod":2,"sha256":"ab"},"bad":{"size":"1","mod":2,"sha256":"ab"}})");
  Index index = LoadIndex(path);
  ASSERT_EQ(index.entries().size(), 1u);
  EXPECT_EQ(*index.find("good"), (IndexEntry{1, 2, "ab"}));
}

TEST(Index, SaveWritesSortedCompactJsonAtomicallyIntoANewFolder) {
  TempDir dir;
  const std::string path = dir.file("state/deeper/patch-index.json");
  Index index;
  index.set("z/last.pak", {3, 1700000000123456789, "cc"});
  index.set("a \"quoted\".pak", {1, 2, "aa"});
  ASSERT_TRUE(index.Save(path));
  EXPECT_EQ(readBytes(path), R"({"a \"quoted\".pak":{"size":1,"mod":2,"sha256":"aa"},)"
                             R"("z/last.pak":{"size":3,"mod":1700000000123456789,"sha256":"cc"}})");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  Index loaded = LoadIndex(path);
  EXPECT_EQ(loaded.entries(), index.entries());
  EXPECT_FALSE(loaded.changed());
  loaded.set("z/last.pak", {3, 1700000000123456789, "cc"});
  EXPECT_FALSE(loaded.changed()) << "the same entry again changes nothing";
}

TEST(Index, FailedSaveKeepsThePreviousFile) {
  TempDir dir;
  const std::string path = dir.file("patch-index.json");
  writeBytes(path, "{}");
  std::filesystem::create_directory(path + ".tmp");  // the temporary cannot be written
  Index index;
  index.set("a", {1, 1, "aa"});
  EXPECT_FALSE(index.Save(path));
  EXPECT_EQ(readBytes(path), "{}");
}

}  // namespace
}  // namespace qor::patcher
