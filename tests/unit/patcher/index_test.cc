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
      {"empty", ""},
      {"truncated", R"({"a":{"size":1,"mod":2,"sha256":"ab"},"b":{"si)"},
      {"null", "null"},
      {"array", "[1,2]"},
      {"not json", "hello"},
      {"trailing text", R"({"a":{"size":1,"mod":2,"sha256":"ab"}} x)"},
      {"entries inside an array", R"([{"size":1,"mod":2,"sha256":"ab"}])"},
  };
  for (const Case& c : cases) {
    writeBytes(path, c.content);
    EXPECT_TRUE(LoadIndex(path).entries().empty()) << c.name;
  }
}

TEST(Index, EntriesOfTheWrongShapeAreLeftOut) {
  TempDir dir;
  const std::string path = dir.file("patch-index.json");
  const std::string good = R"({"size":1,"mod":2,"sha256":"ab"})";
  struct Case {
    const char* name;
    std::string entry;  // the value of the member "x", beside a good entry "good"
    bool kept;
  };
  const Case cases[] = {
      {"well formed", good, true},
      {"unknown members, nested, are ignored",
       R"({"extra":{"deep":[1,{"size":"no"}]},"size":1,"more":[],"mod":2,"sha256":"ab"})", true},
      {"size as text", R"({"size":"1","mod":2,"sha256":"ab"})", false},
      {"mod as a fraction", R"({"size":1,"mod":2.5,"sha256":"ab"})", false},
      {"digest as a number", R"({"size":1,"mod":2,"sha256":12})", false},
      {"size as an object", R"({"size":{"v":1},"mod":2,"sha256":"ab"})", false},
      {"digest missing", R"({"size":1,"mod":2})", false},
      {"member names are case-sensitive", R"({"SIZE":1,"mod":2,"sha256":"ab"})", false},
      {"the last of duplicate members wins", R"({"size":"1","size":1,"mod":2,"sha256":"ab"})",
       true},
      {"a later wrong duplicate member spoils it", R"({"size":1,"mod":2,"sha256":"ab","mod":null})",
       false},
      {"an entry that is a number", "7", false},
      {"an entry that is an array", "[1,2,3]", false},
      {"an entry that is null", "null", false},
  };
  for (const Case& c : cases) {
    writeBytes(path, R"({"good":)" + good + R"(,"x":)" + c.entry + "}");
    Index index = LoadIndex(path);
    EXPECT_EQ(*index.find("good"), (IndexEntry{1, 2, "ab"})) << c.name;
    EXPECT_EQ(index.find("x") != nullptr, c.kept) << c.name;
    EXPECT_FALSE(index.changed()) << c.name;
  }
}

TEST(Index, TheLastOfDuplicateNamesWins) {
  TempDir dir;
  const std::string path = dir.file("patch-index.json");
  writeBytes(path,
             R"({"a":{"size":1,"mod":2,"sha256":"old"},"a":{"size":3,"mod":4,"sha256":"new"},)"
             R"("b":{"size":1,"mod":2,"sha256":"ab"},"b":"spoilt"})");
  Index index = LoadIndex(path);
  ASSERT_NE(index.find("a"), nullptr);
  EXPECT_EQ(*index.find("a"), (IndexEntry{3, 4, "new"}));
  EXPECT_EQ(index.find("b"), nullptr);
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
