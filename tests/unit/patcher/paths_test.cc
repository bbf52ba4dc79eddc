/*
 * Checks how manifest paths become local paths and URL paths, and how a folder is probed for
 * state, writing and case folding. The path tests work on plain strings: a path is either joined
 * to the root or refused with its quoted text in the message, and the reusable resolver must agree
 * with the one-shot function. The folder tests work in temporary directories and also check that
 * probing leaves nothing behind. The fallback test redirects the cache through an environment
 * variable, which the whole process shares, so it is unset before the results are judged.
 */
#include "patcher/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/environment.h"
#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using testing::TempDir;

// A segment is refused for being exactly "..", not for containing dots, so "..a" and "a/..b" pass
// unchanged.
TEST(SafePath, AcceptsCleanRelativePaths) {
  struct Case {
    const char* path;
    const char* local;
  };
  const Case cases[] = {
      {"data/a.pak", "/root/client/data/a.pak"},
      {"..a", "/root/client/..a"},
      {"a/..b", "/root/client/a/..b"},
      {"Veyl.exe", "/root/client/Veyl.exe"},
      {"dir with space/x#1", "/root/client/dir with space/x#1"},
  };
  for (const Case& c : cases) {
    auto local = SafePath("/root/client", c.path);
    ASSERT_TRUE(local) << c.path << ": " << local.error().message();
    EXPECT_EQ(*local, c.local);
  }
}

TEST(SafePath, RefusesPathsThatAreNotPlainlyInside) {
  // Refusal goes by the form of the path, not by where it would end: "a/../b" cleans to "b", which
  // lies inside the root, and is refused all the same.
  const char* refused[] = {"",       "/a", "c:a",  "a//b", "a/", "./a",         "a/./b",
                           "a/../b", "..", "../a", "a/..", ".",  "a/b/../../.."};
  // "." joined to "." or "/" cleans to the root itself, which is inside it only lexically.
  for (const char* root : {"/root/client", ".", "/", "", "client"}) {
    for (const char* p : refused) {
      auto local = SafePath(root, p);
      ASSERT_FALSE(local) << root << " + " << p;
      EXPECT_EQ(local.error().message(), std::string("patcher: unsafe path \"") + p + "\"")
          << "quoted with escapes only where needed";
    }
  }
  // The lengths are given because a string built from the bare literal would stop at the NUL. Cut
  // there, the second one would be "a", a path that is otherwise accepted.
  for (const std::string& nul : {std::string("..\0x", 4), std::string("a\0", 2)}) {
    auto cut = SafePath("/r", nul);
    ASSERT_FALSE(cut) << "a NUL byte would cut the path short";
    std::string local;
    EXPECT_FALSE(SafePaths("/r").resolve(nul, local));
  }
  auto backslash = SafePath("/r", "a\\b");
  ASSERT_FALSE(backslash);
  EXPECT_EQ(backslash.error().message(), R"(patcher: unsafe path "a\\b")");
  auto quoted = SafePath("/r", "a\\\"b");
  ASSERT_FALSE(quoted);
  // The input is the four characters a, backslash, quote, b; the message shows a backslash before
  // each of the middle two.
  EXPECT_EQ(quoted.error().message(), R"(patcher: unsafe path "a\\\"b")");
}

TEST(SafePaths, AnswersAsSafePathForEveryRoot) {
  const char* roots[] = {"/root/client", "/root/client/", "/",  "",      ".",
                         "client",       "./client/../c", "..", "../up", "/a//b/./c/..",
                         "a/.."};
  const char* paths[] = {"data/a.pak",   "a",    "..a",  "a/..b/c", "dir with space/x#1",
                         "mapa/ção.dat", "",     "/a",   "c:a",     "a\\b",
                         "a//b",         "a/",   "./a",  "a/./b",   "a/../b",
                         "..",           "../a", "a/..", ".",       "a/b/../../.."};
  // One string serves all the roots and paths and starts with text in it, so a resolver that
  // appended to it instead of replacing its content would fail here.
  std::string local = "reused";
  for (const char* root : roots) {
    const SafePaths resolver(root);
    for (const char* p : paths) {
      const auto expected = SafePath(root, p);
      const auto got = resolver.resolve(p, local);
      ASSERT_EQ(bool(got), bool(expected)) << root << " + " << p;
      if (expected) {
        EXPECT_EQ(local, *expected) << root << " + " << p;
      } else {
        EXPECT_EQ(got.error().message(), expected.error().message()) << root << " + " << p;
      }
    }
  }
}

TEST(EscapePath, EncodesEachSegment) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Slashes stay as separators. A percent sign is itself encoded, so "%e" becomes "%25e", and a
  // letter outside ASCII gives one triplet per UTF-8 byte: "ç" is C3 A7, hence "%C3%A7".
  const Case cases[] = {
      {"data/a.pak", "data/a.pak"},
      {"my dir/a b.pak", "my%20dir/a%20b.pak"},
      {"x#1", "x%231"},
      {"a;b,c?d%e!f'g(h)i*j", "a%3Bb%2Cc%3Fd%25e%21f%27g%28h%29i%2Aj"},
      {"keep-_.~$&+:=@", "keep-_.~$&+:=@"},
      {"mapa/ção.dat", "mapa/%C3%A7%C3%A3o.dat"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapePath(c.in), c.out) << c.in;
}

TEST(StateDir, UsesUserdataWhenWritable) {
  TempDir client;
  EXPECT_EQ(stateDir(client.path()), client.path() + "/userdata");
  EXPECT_TRUE(std::filesystem::is_directory(client.path() + "/userdata"));
  // The probe file is gone again.
  EXPECT_TRUE(std::filesystem::is_empty(client.path() + "/userdata"));
}

TEST(StateDir, FallsBackToAStableCacheFolder) {
  // A file where "userdata" should be makes the client folder unusable for state.
  TempDir client, other, cache;
  testing::writeBytes(client.file("userdata"), "");
  testing::writeBytes(other.file("userdata"), "");
  testing::setEnv(testing::kCacheVariable, cache.path());
  const std::string first = stateDir(client.path());
  const std::string again = stateDir(client.path());
  const std::string different = stateDir(other.path());
  // Unset before the first expectation, so that the later tests of this process do not see a cache
  // folder that is about to be removed.
  testing::unsetEnv(testing::kCacheVariable);

  EXPECT_EQ(first, again);
  EXPECT_NE(first, different);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(first.rfind(cache.path() + "/QorLauncher/", 0), 0u) << first;
  // The last component has 16 characters whatever the length of the client folder's path.
  EXPECT_EQ(first.size(), cache.path().size() + std::string("/QorLauncher/").size() + 16);
}

TEST(Writable, ProbesWithoutLeavingFiles) {
  TempDir dir;
  EXPECT_TRUE(writable(dir.path()));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_FALSE(writable(dir.file("missing")));
}

TEST(FoldName, LowersWhatCaseInsensitiveFileSystemsTakeAsOneLetter) {
  struct Case {
    const char* name;
    const char* folded;
  };
  // Some pairs change their lead byte as well: "Ÿ" is C5 B8 and "ÿ" is C3 BF, so adding a fixed
  // offset to the last byte is not enough. "×" lies between the capitals "À" and "Þ" and must be
  // left out of their range.
  const Case cases[] = {
      {"QorLauncher.NEW", "qorlauncher.new"},
      {"USERDATA/Patch.Lock", "userdata/patch.lock"},
      {"a-b_c.1~", "a-b_c.1~"},
      {"\xc3\x89T\xc3\x89/\xc3\x80\xc3\x9e", "\xc3\xa9t\xc3\xa9/\xc3\xa0\xc3\xbe"},  // ÉTÉ/ÀÞ
      {"\xc3\x97\xc3\x9f", "\xc3\x97\xc3\x9f"},  // × and ß have no simple lower case
      {"\xc4\x80\xc5\x81\xc5\xb8\xc5\xbd", "\xc4\x81\xc5\x82\xc3\xbf\xc5\xbe"},  // ĀŁŸŽ
      {"\xc4\xb0", "\xc4\xb0"},  // İ lowers to two code points: kept
      {"\xce\x91\xce\xa9\xd0\x81\xd0\xaf", "\xce\xb1\xcf\x89\xd1\x91\xd1\x8f"},  // ΑΩЁЯ
      {"\xe2\x84\xaa\xc3", "\xe2\x84\xaa\xc3"},  // other scripts and a cut sequence: kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(foldName(c.name), c.folded) << c.name;
    // Folding a folded name changes nothing, so folded and unfolded names can be compared in
    // either order.
    EXPECT_EQ(foldName(foldName(c.name)), foldName(c.name)) << c.name;
  }
}

// Linux's own file systems tell case apart; a casefolded or FAT one cannot be mounted here.
// Linux's folders are told apart by case, Windows' fold it: the answer must be the folder's own,
// found both from an entry and, in an empty folder, from a probe that is removed again.
TEST(FoldsCase, AnswersAsTheFolderBehavesAndKeepsNoProbe) {
  // The expected answer is measured, not assumed from the system: "Case" is written and looked up
  // as "cASE".
  TempDir sample;
  testing::writeBytes(sample.file("Case"), "");
  const bool folds = std::filesystem::exists(testing::fsPath(sample.file("cASE")));
  TempDir empty;
  EXPECT_EQ(foldsCase(empty.path()), folds);
  EXPECT_TRUE(std::filesystem::is_empty(testing::fsPath(empty.path()))) << "the probe is removed";
  TempDir client;
  testing::writeBytes(client.file("Veyl.exe"), "x");
  EXPECT_EQ(foldsCase(client.path()), folds);
  if (!folds) {
    // Both spellings now exist as separate files, so finding the other spelling is no proof that
    // the folder folds case.
    testing::writeBytes(client.file("vEYL.EXE"), "y");
    EXPECT_FALSE(foldsCase(client.path())) << "two entries, not one";
  }
  EXPECT_FALSE(foldsCase(client.file("missing")));
}

}  // namespace
}  // namespace qor::patcher
