#include "patcher/release_record.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using testing::TempDir;

TEST(ReleaseRecord, StoresAndLoadsAndAnUnusableRecordIsNone) {
  TempDir dir;
  const std::string path = dir.file("userdata/patch-release.json");
  EXPECT_EQ(loadReleaseRecord(path), ReleaseRecord{}) << "missing";
  const ReleaseRecord record{1765829100, std::string(64, 'a')};
  ASSERT_TRUE(storeReleaseRecord(path, record)) << "its folder is made";
  EXPECT_EQ(testing::readBytes(path),
            R"({"release":1765829100,"sha256":")" + std::string(64, 'a') + R"("})");
  EXPECT_EQ(loadReleaseRecord(path), record);

  const char* unusable[] = {
      "",
      "{",
      "[]",
      R"({"release":"2"})",
      R"({"release":-1})",
      R"({"release":2.5})",
      R"({"release":2,"sha256":7})",
      R"({"release":18446744073709551615})",
  };
  for (const char* text : unusable) {
    testing::writeBytes(path, text);
    EXPECT_EQ(loadReleaseRecord(path), ReleaseRecord{}) << text;
  }
  testing::writeBytes(path, R"({"Release":5,"other":[1]})");
  EXPECT_EQ(loadReleaseRecord(path), (ReleaseRecord{5, ""})) << "as the engine reads its JSON";
}

TEST(ReleaseRecord, AcceptingNeverLowersTheNumber) {
  const ReleaseRecord none;
  const ReleaseRecord two{2, "d2"};
  struct Case {
    const char* name;
    ReleaseRecord before;
    std::int64_t release;
    std::string digest;
    ReleaseRecord after;
  };
  const Case cases[] = {
      {"a first number", none, 2, "d2", two},
      {"no number", two, 0, "d0", two},
      {"a lower number", two, 1, "", two},
      {"a higher number", two, 3, "d3", {3, "d3"}},
      {"the same number, now signed", {2, ""}, 2, "d2", two},
      {"the same number, signed before", two, 2, "", two},
  };
  for (const Case& c : cases) {
    Manifest manifest;
    manifest.Release = c.release;
    EXPECT_EQ(afterAccepting(c.before, manifest, c.digest), c.after) << c.name;
  }
}

}  // namespace
}  // namespace qor::patcher
