/*
 * Exercises the JSON file behind Index: what LoadIndex accepts, what it leaves out and what Save
 * writes. The reading tests write a text into a temporary folder, load it and compare the entries.
 * Damage has two levels: text that is not one whole JSON object gives an empty index, while a
 * member of the wrong shape costs only itself. The saving tests fill an Index with set, save it
 * and look at the bytes on disk, and one of them loads the result again to compare it with what
 * was saved.
 */
#include "patcher/index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

// One fault anywhere in the text drops the whole index. In the truncated case the entry "a" is
// complete before the cut, yet it is not kept either, and text after a complete object spoils that
// object too.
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

// Here the text is valid JSON, so a bad entry is dropped alone and its neighbour stays. Members
// are judged by the last value given: a wrong size followed by a right one is kept, a right mod
// followed by null is not.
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
      {"size past the signed range", R"({"size":9223372036854775808,"mod":2,"sha256":"ab"})",
       false},
      {"mod past the signed range", R"({"size":1,"mod":18446744073709551615,"sha256":"ab"})",
       false},
  };
  for (const Case& c : cases) {
    // For the entry 7 the file reads {"good":{"size":1,"mod":2,"sha256":"ab"},"x":7}, from which
    // "good" must load and "x" must not.
    writeBytes(path, R"({"good":)" + good + R"(,"x":)" + c.entry + "}");
    Index index = LoadIndex(path);
    EXPECT_EQ(*index.find("good"), (IndexEntry{1, 2, "ab"})) << c.name;
    EXPECT_EQ(index.find("x") != nullptr, c.kept) << c.name;
    // Leaving an entry out while loading does not count as a change.
    EXPECT_FALSE(index.changed()) << c.name;
  }
}

// Text in the exact form Save writes is read without the general parser; text in any other
// form goes to the general parser. A space after the value is still the same index but is not
// that form, so each case below is read both ways and must come out the same.
TEST(Index, TheWrittenFormReadsAsTheGeneralParserReadsIt) {
  TempDir dir;
  const std::string path = dir.file("patch-index.json");
  // The lambda returns plain auto, so the caller gets its own copy of the entries, which outlives
  // the temporary Index they came from.
  auto load = [&](const std::string& text) {
    writeBytes(path, text);
    return LoadIndex(path).entries();
  };
  struct Case {
    const char* name;
    std::string text;
    bool kept;  // whether the index holds the entry
  };
  // The arguments go into the text as they stand, already in JSON form. That lets a case pass a
  // size such as 01 or 1e3, which no integer type could carry, and a name with its escapes still
  // written out.
  auto entry = [](std::string_view name, std::string_view size, std::string_view sha) {
    return "{\"" + std::string(name) + R"(":{"size":)" + std::string(size) +
           R"(,"mod":2,"sha256":")" + std::string(sha) + "\"}}";
  };
  // Names put the escape or bad byte on either side of the eighth byte: in abcdefghij\"k the
  // backslash is at offset 10, in a\nbcdefghijklmnop at offset 1. The UTF-8 cases sit at the
  // limits: ED 9F BF is U+D7FF, the last code point before the surrogates, and ED A0 80 would be
  // U+D800. Some literals are split after \x80 or \x01 because a C++ hex escape swallows each hex
  // digit that follows, here the c or d.
  const Case cases[] = {
      {"plain", entry("data/a.pak", "1", "ab"), true},
      {"two entries",
       R"({"a":{"size":1,"mod":2,"sha256":"x"},"b":{"size":3,"mod":-4,"sha256":"y"}})", true},
      {"no entries", "{}", false},
      {"short escapes", entry(R"(q\"u\\o\/te\b\f\n\r\t)", "1", "ab"), true},
      {"an escape past the first eight bytes", entry(R"(abcdefghij\"k)", "1", "ab"), true},
      {"an escape among the first eight bytes", entry(R"(a\nbcdefghijklmnop)", "1", "ab"), true},
      {"unicode escape", entry(R"(\u0041\u00e9)", "1", "ab"), true},
      {"surrogate pair", entry(R"(\ud83d\ude00)", "1", "ab"), true},
      {"lone surrogate", entry(R"(\ud800)", "1", "ab"), false},
      {"unknown escape", entry(R"(a\x)", "1", "ab"), false},
      {"two-byte UTF-8", entry("mapa/ç\xC3\xA3o.dat", "1", "ab"), true},
      {"three-byte UTF-8", entry("\xE2\x82\xAC and \xED\x9F\xBF", "1", "ab"), true},
      {"four-byte UTF-8", entry("\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "1", "ab"), true},
      {"overlong form", entry("\xC0\x80", "1", "ab"), false},
      {"overlong three bytes", entry("\xE0\x9F\xBF", "1", "ab"), false},
      {"surrogate in UTF-8", entry("\xED\xA0\x80", "1", "ab"), false},
      {"above U+10FFFF", entry("\xF4\x90\x80\x80", "1", "ab"), false},
      {"stray continuation byte", entry("abcdefgh\x80", "1", "ab"), false},
      {"a bad byte among the first eight",
       entry("ab\xC0\x80"
             "cdefghij",
             "1", "ab"),
       false},
      {"cut-off sequence", entry("\xE2\x82", "1", "ab"), false},
      {"byte 0xFF", entry("\xFF", "1", "ab"), false},
      {"raw control character",
       entry("abc\x01"
             "defghijk",
             "1", "ab"),
       false},
      {"raw control character past the first eight bytes", entry("abcdefghijk\x1F", "1", "ab"),
       false},
      {"raw DEL", entry("a\x7F", "1", "ab"), true},
      {"negative zero", entry("a", "-0", "ab"), true},
      {"largest integer", entry("a", "9223372036854775807", "ab"), true},
      {"smallest integer", entry("a", "-9223372036854775808", "ab"), true},
      // A size or time past the signed range would wrap to a negative number.
      {"beyond the signed range", entry("a", "9223372036854775808", "ab"), false},
      {"largest unsigned", entry("a", "18446744073709551615", "ab"), false},
      {"beyond 64 bits", entry("a", "18446744073709551616", "ab"), false},
      {"leading zero", entry("a", "01", "ab"), false},
      {"fraction", entry("a", "1.0", "ab"), false},
      {"exponent", entry("a", "1e3", "ab"), false},
      {"lone minus", entry("a", "-", "ab"), false},
      {"digest with escapes", entry("a", "1", R"(a\"b)"), true},
      {"members in another order", R"({"a":{"mod":2,"size":1,"sha256":"ab"}})", true},
      {"unterminated string", "{\"a", false},
  };
  for (const Case& c : cases) {
    const auto written = load(c.text);
    EXPECT_EQ(written, load(c.text + " ")) << c.name;
    // "no entries" is valid text and still expects false, because this checks for an entry and not
    // for acceptance.
    EXPECT_EQ(!written.empty(), c.kept) << c.name;
  }
  // Two readings that agree could both be wrong, so the decoded name is also compared with the
  // expected characters; \/ becomes a plain slash.
  EXPECT_EQ(load(entry(R"(q\"u\\o\/te\b\f\n\r\t)", "1", "ab")).begin()->first,
            "q\"u\\o/te\b\f\n\r\t");
  // The digits of this number without the minus are one more than INT64_MAX, so the sign has to be
  // taken into account before the range is judged.
  EXPECT_EQ(load(entry("a", "-9223372036854775808", "ab")).begin()->second.Size, INT64_MIN);
}

// The last one counts even when it is unusable: the second "b" is a string, so "b" is absent and
// does not fall back to its good first value.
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
  // The names are set in reverse order to show that the file is sorted. The time is above 2^53,
  // where a double can no longer hold every integer, so its digits survive only if it is never
  // turned into one.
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
  // A name as long as a name may be: the temporary beside it, named after it and longer,
  // cannot be created (permissions would not stop the tests when they run as root).
  std::string longName(250, 'i');
  // 250 + 5 = 255 bytes, the usual limit for one name on Linux file systems. The file itself can
  // be created, but the same name with ".tmp" added would need 259.
  longName += ".json";
  const std::string path = dir.file(longName);
  writeBytes(path, "{}");
  Index index;
  index.set("a", {1, 1, "aa"});
  EXPECT_FALSE(index.Save(path));
  EXPECT_EQ(readBytes(path), "{}");
}

}  // namespace
}  // namespace qor::patcher
