// Lexical paths: what cleaning keeps and removes, the same on every system, and the roots that
// only Windows has.
#include "base/path.h"

#include <gtest/gtest.h>

namespace qor {
namespace {

struct Case {
  const char* path;
  const char* cleaned;
};

TEST(CleanPath, RemovesWhatNamesNothing) {
  const Case cases[] = {
      {"", "."},       {".", "."},           {"a/./b/", "a/b"}, {"a//b", "a/b"},
      {"a/../b", "b"}, {"../a/..", ".."},    {"a/../..", ".."}, {"/", "/"},
      {"/..", "/"},    {"/a/../../b", "/b"}, {"/a/b/", "/a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.path), c.cleaned) << c.path;
}

TEST(CleanPath, KeepsTheRootOfADriveOrAShare) {
#ifndef _WIN32
  GTEST_SKIP() << "drives and network shares are Windows' roots";
#endif
  const Case cases[] = {
      {"C:/", "C:/"},
      {"C:/Games/../..", "C:/"},
      {"c:/Games//Veyl/./", "c:/Games/Veyl"},
      {"//server/share", "//server/share"},
      {"//server/share/", "//server/share"},
      {"//server/share/Games/../..", "//server/share"},
      {"//server/share//Veyl Online/./a.pak", "//server/share/Veyl Online/a.pak"},
      {"//server", "//server"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.path), c.cleaned) << c.path;
  EXPECT_EQ(joinPath("//server/share", "Veyl/../a.pak"), "//server/share/a.pak");
  EXPECT_EQ(joinPath("/", "data/a.pak"), "/data/a.pak") << "a root and a name are no share";
  EXPECT_EQ(joinPath("C:/", "data"), "C:/data");
  EXPECT_EQ(dirName("//server/share/a.pak"), "//server/share");
  EXPECT_EQ(dirName("C:/a.pak"), "C:/");
  EXPECT_EQ(absolutePath("//server/share/Veyl/.."), "//server/share");
}

}  // namespace
}  // namespace qor
