/*
 * Checks how INI text is split into lines, searched, changed and written back, mostly with real
 * files in temporary folders. Most tests are tables whose loop loads a row's content, applies Get,
 * Set or Save and compares the result with the row. The list of lines is the state that links the
 * steps: loading fills it, Get searches it, Set edits it and Save writes it out with "\r\n" after
 * each line. Text that no call touches must therefore come back unchanged except for its line
 * ends, and a file that Save has written must load again.
 */
#include "ini/ini_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qor::ini {
namespace {

using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

namespace fs = std::filesystem;

// Loads `content` from a real file ("settings.ini" in `dir`), or a missing file for nullopt.
IniFile load(const TempDir& dir, const std::optional<std::string>& content) {
  const std::string path = dir.file("settings.ini");
  // With nullopt nothing is written or removed, so a file already saved in `dir` is loaded again;
  // SetValueIsReadBack relies on this.
  if (content) writeBytes(path, *content);
  auto document = loadINI(path);
  if (!document) ADD_FAILURE() << document.error().message();
  // After a load error the test is marked as failed but goes on with an empty document, since this
  // function has to return one.
  return document.value_or(IniFile(path));
}

TEST(SectionName, RecognisesOnlyWholeBracketedLines) {
  // Blanks are trimmed outside and inside the brackets, including U+00A0 and U+3000, while the
  // case is kept. An empty name is still a name: "[]" gives "", whereas "[" gives nullopt.
  const struct {
    std::string_view line;
    std::optional<std::string_view> name;
  } cases[] = {
      {"[GRAPHIC]", "GRAPHIC"},
      {" \t[ graphic ]\t ", "graphic"},
      {"\u00A0[A]\u3000", "A"},
      {"[]", ""},
      {"[ ]", ""},
      {"[A=B]", "A=B"},
      {"[A] ; comment", std::nullopt},
      {"[A", std::nullopt},
      {"A]", std::nullopt},
      {"[", std::nullopt},
      {"", std::nullopt},
      {"\xEF\xBB\xBF[A]", std::nullopt},  // a byte-order mark is not white space
      {"; [A]", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sectionName(c.line), c.name) << c.line;
  }
}

TEST(KeyLine, SplitsAtTheFirstEqualsSign) {
  // Only the first "=" splits, so "K=a=b = c" has the key "K" and the value "a=b = c". A semicolon
  // has no special meaning and becomes part of the key, but a whole bracketed line is never a key
  // line, even with "=" inside.
  const struct {
    std::string_view line;
    bool isKeyLine;
    std::string_view key;
    std::string_view value;
  } cases[] = {
      {" screen_width = 800 ", true, "screen_width", "800"},
      {"K=a=b = c", true, "K", "a=b = c"},
      {"K=", true, "K", ""},
      {"=v", true, "", "v"},
      {";K=1", true, ";K", "1"},
      {"[A=B]", false, "", ""},
      {"no equals sign", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto entry = keyLine(c.line);
    // Must stop the test on a mismatch, because `entry` is dereferenced below.
    ASSERT_EQ(entry.has_value(), c.isKeyLine) << c.line;
    if (!entry) continue;
    EXPECT_EQ(entry->key, c.key) << c.line;
    EXPECT_EQ(entry->value, c.value) << c.line;
  }
}

TEST(LoadINI, SplitsAtNewlinesAndDropsTheCarriageReturnOfEachLineEnd) {
  // One "\r" directly before "\n" belongs to the line end; any other is text. So "a\r\r\nb\r"
  // gives "a\r" and "b\r", the last keeping its "\r" because no "\n" follows. A final "\n" starts
  // no further line: "a" and "a\n" both give one.
  const struct {
    std::string content;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"\r\n\r\n", {"", ""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\nb\r", {"a\r", "b\r"}},
      {"a\rb\n", {"a\rb"}},
      {"K=1\rX=2\r\n", {"K=1\rX=2"}},
      {"\r", {"\r"}},
      {"\r\r\r\n\r\n", {"\r\r", ""}},
      {" \tK = v \t\r\n", {" \tK = v \t"}},
      {"a\n\n\nb", {"a", "", "", "b"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // PrintToString escapes control characters, which keeps "\r" and "\n" visible in a failure
    // message.
    EXPECT_EQ(load(dir, c.content).lines(), c.lines) << ::testing::PrintToString(c.content);
  }
}

TEST(LoadINI, MissingFileOrFolderIsAnEmptyDocument) {
  TempDir dir;
  for (const std::string& path : {dir.file("Server.ini"), dir.file("no/such/Server.ini")}) {
    // Neither a missing file nor a missing folder is an error. The document keeps its path, so
    // that a later Save knows where to write.
    auto document = loadINI(path);
    ASSERT_TRUE(document) << document.error().message();
    EXPECT_EQ(document->path(), path);
    EXPECT_TRUE(document->lines().empty());
    EXPECT_EQ(document->Get("GRAPHIC", "WINDOW", "0"), "0");
  }
}

TEST(LoadINI, RefusesLinesOf65536BytesOrMore) {
  // The limit counts the bytes before "\n", including a "\r" that is dropped later. So 65534 bytes
  // and "\r" make 65535 and load, while 65535 bytes and "\r" make 65536 and fail. One long line
  // refuses the whole file, wherever it stands.
  const std::string fits(65535, 'x');
  const std::string tooLong(65536, 'x');
  const struct {
    const char* name;
    std::string content;
    bool loads;
  } cases[] = {
      {"65535 bytes and newline", "[A]\n" + fits + "\n[B]\n", true},
      {"65535 bytes as last line", "[A]\n" + fits, true},
      {"65534 bytes and CR LF", fits.substr(1) + "\r\n", true},
      {"65536 bytes and newline", "[A]\n" + tooLong + "\n[B]\n", false},
      {"65536 bytes as last line", "[A]\n" + tooLong, false},
      {"65535 bytes and CR LF", fits + "\r\n", false},
      {"first of several lines", tooLong + "\nK=1\n", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("Server.ini");
    writeBytes(path, c.content);
    auto document = loadINI(path);
    ASSERT_EQ(document.has_value(), c.loads) << c.name;
    if (document) continue;
    EXPECT_EQ(document.error().message(), path + ": line too long") << c.name;
    EXPECT_TRUE(is(document.error(), kLineTooLong)) << c.name;
    EXPECT_EQ(readBytes(path), c.content) << c.name;
  }
}

struct GetCase {
  const char* name;
  std::string content;
  std::string section;
  std::string key;
  std::string expected;  // "default" is the fallback
};

TEST(IniFileGet, FindsTheTrimmedValueOfTheFirstSection) {
  // Only the first section of a given name is searched; a key found only in a later section of
  // that name yields the fallback. Within the section the later of two equal keys counts: K=1 and
  // K=3 give "3". An empty value is a value and does not yield the fallback. Names match without
  // regard to case, beyond ASCII too, while bytes that are not valid UTF-8, such as "\xC9", match
  // only themselves and are not trimmed as blanks.
  const GetCase cases[] = {
      {"exact", "[GRAPHIC]\r\nWINDOW=1\r\n", "GRAPHIC", "WINDOW", "1"},
      {"lower case with blanks", "[graphic]\r\n  screen_width  =  1024  \r\n", "GRAPHIC",
       "SCREEN_WIDTH", "1024"},
      {"blanks inside and around the brackets", " [ Graphic ] \t\nK=1\n", "GRAPHIC", "K", "1"},
      {"value holding equals signs", "[A]\nK= a=b = c \n", "A", "K", "a=b = c"},
      {"empty value is not the default", "[A]\nK=\n", "A", "K", ""},
      {"blank value is not the default", "[A]\nK= \t \n", "A", "K", ""},
      {"missing key", "[A]\nX=1\n", "A", "K", "default"},
      {"missing section", "[B]\nK=1\n", "A", "K", "default"},
      {"empty document", "", "A", "K", "default"},
      {"duplicate key: the second counts", "[A]\nK=1\nX=2\nK=3\n", "A", "K", "3"},
      {"duplicate section: only the first", "[A]\nK=1\n[B]\n[A]\nK=2\n", "A", "K", "1"},
      {"key only in the second section", "[A]\nX=1\n[B]\nK=0\n[A]\nK=2\n", "A", "K", "default"},
      {"header with a trailing comment", "[A] ; graphics\nK=1\n", "A", "K", "default"},
      {"byte-order mark before the header", "\xEF\xBB\xBF[A]\r\nK=1\r\n", "A", "K", "default"},
      {"key before any header", "K=1\n[A]\nX=2\n", "A", "K", "default"},
      {"key of another section", "[A]\nX=1\n[B]\nK=2\n", "A", "K", "default"},
      {"the empty section", "K=0\n[]\nK=1\n", "", "K", "1"},
      {"comment line holding the key", "[A]\n;K=1\n#K=2\n", "A", "K", "default"},
      {"comment line is its own key", "[A]\n;K=1\n", "A", ";K", "1"},
      {"unicode blanks", "[A]\nK=\u00A0v w\u3000\r\n", "A", "K", "v w"},
      {"latin-1 bytes are not blanks", "[A]\nK=\xA0v\xA0\r\n", "A", "K", "\xA0v\xA0"},
      {"case folding beyond ascii", "[НАСТРОЙКИ]\nÄNDERN=1\n", "настройки", "ändern", "1"},
      {"latin-1 names match themselves", "[Caf\xC9]\n\xC9t\xC9=1\n", "caf\xC9", "\xC9T\xC9", "1"},
  };
  for (const GetCase& c : cases) {
    TempDir dir;
    EXPECT_EQ(load(dir, c.content).Get(c.section, c.key, "default"), c.expected) << c.name;
  }
}

struct SaveCase {
  const char* name;
  std::optional<std::string> content;  // nullopt: no file
  // Runs on the loaded document before Save; `saved` then holds the exact bytes expected in the
  // file.
  std::function<void(IniFile&)> change;
  std::string saved;
};

// For rows that show what loading and saving do on their own, such as an empty document becoming a
// single "\r\n".
void nothing(IniFile&) {}

TEST(IniFileSetSave, ChangesOnlyTheKeyLines) {
  // Set replaces the whole line of an existing key, taking the spelling of its arguments: "
  // screen_width = 800 " becomes "SCREEN_WIDTH=1024". A new key goes after the section's last line
  // that is not blank: with [A], X=1, two blank lines and [B], K=v lands right after X=1. A
  // missing section is appended at the end of the file. Line breaks in the arguments are dropped,
  // because otherwise a value could add lines or sections of its own.
  const SaveCase cases[] = {
      {"missing file", std::nullopt, [](IniFile& f) { f.Set("GRAPHIC", "WINDOW", "1"); },
       "[GRAPHIC]\r\nWINDOW=1\r\n"},
      {"missing file, nothing set", std::nullopt, nothing, "\r\n"},
      {"empty file, nothing set", "", nothing, "\r\n"},
      {"lone newline", "\n", nothing, "\r\n"},
      {"lower-case key with blanks is replaced", "[graphic]\n  screen_width = 800 \nX=1\n",
       [](IniFile& f) { f.Set("GRAPHIC", "SCREEN_WIDTH", "1024"); },
       "[graphic]\r\nSCREEN_WIDTH=1024\r\nX=1\r\n"},
      {"replacing keeps the position", "[A]\r\nB=1\r\nK=old\r\nC=2\r\n",
       [](IniFile& f) { f.Set("A", "K", "new"); }, "[A]\r\nB=1\r\nK=new\r\nC=2\r\n"},
      {"duplicate key: the second is replaced", "[A]\nK=1\nK=2\n",
       [](IniFile& f) { f.Set("A", "K", "3"); }, "[A]\r\nK=1\r\nK=3\r\n"},
      {"duplicate section: key inserted into the first", "[A]\nX=1\n\n[B]\n[A]\nK=2\n",
       [](IniFile& f) { f.Set("A", "K", "3"); }, "[A]\r\nX=1\r\nK=3\r\n\r\n[B]\r\n[A]\r\nK=2\r\n"},
      {"header with trailing comment gets a new section", "[GRAPHIC] ; video\nWINDOW=0\n",
       [](IniFile& f) { f.Set("GRAPHIC", "WINDOW", "1"); },
       "[GRAPHIC] ; video\r\nWINDOW=0\r\n[GRAPHIC]\r\nWINDOW=1\r\n"},
      {"insertion before the blank lines", "[A]\nX=1\n\n\n[B]\nY=2\n",
       [](IniFile& f) { f.Set("A", "K", "v"); }, "[A]\r\nX=1\r\nK=v\r\n\r\n\r\n[B]\r\nY=2\r\n"},
      {"insertion after a comment line", "[A]\nX=1\n; keep me\n \t\n[B]\n",
       [](IniFile& f) { f.Set("A", "K", "v"); },
       "[A]\r\nX=1\r\n; keep me\r\nK=v\r\n \t\r\n[B]\r\n"},
      {"section of blank lines: just after the header", "[A]\n\n\n[B]\n",
       [](IniFile& f) { f.Set("A", "K", "v"); }, "[A]\r\nK=v\r\n\r\n\r\n[B]\r\n"},
      {"empty last section", "[B]\nY=2\n[A]", [](IniFile& f) { f.Set("A", "K", "v"); },
       "[B]\r\nY=2\r\n[A]\r\nK=v\r\n"},
      {"keys added in call order", "[GRAPHIC]\nWINDOW=0\n\n[Veyl Online]\nAUTO_START=0\n",
       [](IniFile& f) {
         // EFFECT goes in after WINDOW and is then the last line of the section that is not blank,
         // so SIGHT lands after it. The blank line stays in front of the next section.
         f.Set("GRAPHIC", "EFFECT", "1");
         f.Set("GRAPHIC", "SIGHT", "2");
         f.Set("Veyl Online", "AUTO_START", "1");
       },
       "[GRAPHIC]\r\nWINDOW=0\r\nEFFECT=1\r\nSIGHT=2\r\n\r\n[Veyl Online]\r\nAUTO_START=1\r\n"},
      {"missing section appended without a blank line", "[A]\nX=1\n\n",
       [](IniFile& f) { f.Set("B", "K", "v"); }, "[A]\r\nX=1\r\n\r\n[B]\r\nK=v\r\n"},
      {"newline file without final newline", "[A]\nK=1\n[B]\nX=2", nothing,
       "[A]\r\nK=1\r\n[B]\r\nX=2\r\n"},
      {"unchanged lines survive a change elsewhere",
       "; client settings\r\n[GRAPHIC]  \r\nWINDOW = 0\t\r\n# note=here\r\n\r\n"
       "[Other Program]\r\nPath=C:\\Games\\x = y  \r\n",
       [](IniFile& f) { f.Set("GRAPHIC", "EFFECT", "1"); },
       "; client settings\r\n[GRAPHIC]  \r\nWINDOW = 0\t\r\n# note=here\r\nEFFECT=1\r\n\r\n"
       "[Other Program]\r\nPath=C:\\Games\\x = y  \r\n"},
      {"byte-order mark line kept, section appended", "\xEF\xBB\xBF[A]\r\nK=1\r\n",
       [](IniFile& f) { f.Set("A", "K", "2"); }, "\xEF\xBB\xBF[A]\r\nK=1\r\n[A]\r\nK=2\r\n"},
      {"key before any header is left alone", "K=1\r\n[A]\r\n",
       [](IniFile& f) { f.Set("A", "K", "2"); }, "K=1\r\n[A]\r\nK=2\r\n"},
      {"latin-1 text survives but for line ends", "[Caf\xE9]\n\xE9t\xE9 = \xA0x\xA0\n",
       [](IniFile& f) { f.Set("CAF\xE9", "K", "v"); },
       "[Caf\xE9]\r\n\xE9t\xE9 = \xA0x\xA0\r\nK=v\r\n"},
      {"carriage returns before the line end are text", "[A]\r\r\nK=1\r\r\r\n", nothing,
       "[A]\r\r\nK=1\r\r\r\n"},
      {"a lone carriage return is text", "[A]\nK=1\rX=2\nY=3\r",
       [](IniFile& f) { f.Set("A", "Y", "4"); }, "[A]\r\nK=1\rX=2\r\nY=4\r\n"},
      {"line breaks in the arguments are dropped", "[A]\r\n",
       [](IniFile& f) { f.Set("A", "K\n", "1\r\n[LOGIN_SERVER]\r\nIP_0=10.0.0.1"); },
       "[A]\r\nK=1[LOGIN_SERVER]IP_0=10.0.0.1\r\n"},
      {"lines edited directly", "[A]\r\nIP_1=x\r\nK=1\r\n",
       [](IniFile& f) { f.lines().erase(f.lines().begin() + 1); }, "[A]\r\nK=1\r\n"},
  };
  for (const SaveCase& c : cases) {
    TempDir dir;
    IniFile document = load(dir, c.content);
    c.change(document);
    // Stops here on failure, since the file might not exist for the read below.
    ASSERT_TRUE(document.Save()) << c.name;
    EXPECT_EQ(readBytes(document.path()), c.saved) << c.name;
  }
}

TEST(IniFileSetSave, UnchangedCrLfFileIsSavedByteForByte) {
  // Holds an empty section name, a bare "=" and a byte-order mark in mid-file, which must survive
  // although they are unusual as entries. The Get before Save shows that a lookup changes no line.
  const std::string content =
      "[GRAPHIC]\r\nSCREEN_WIDTH=1024\r\n  window = 1  \r\n;x\r\n\r\n\r\n[LOGIN_SERVER]\r\n"
      "COUNT=1\r\n[]\r\n=\r\n\xEF\xBB\xBFtext\r\n";
  TempDir dir;
  IniFile document = load(dir, content);
  EXPECT_EQ(document.Get("graphic", "WINDOW", ""), "1");
  ASSERT_TRUE(document.Save());
  EXPECT_EQ(readBytes(document.path()), content);
}

// Carriage returns that do not end a line are ordinary text: a file in the saved form (every
// line ending in "\r\n") comes back byte for byte, whatever else its lines hold.
TEST(IniFileSetSave, LoneCarriageReturnsSurviveLoadAndSave) {
  // In "K=1\r\r\r\n" one "\r" goes with the line end and two stay in the line. Get trims them and
  // returns "1", and Save adds "\r\n" again, which restores all three. In "K=1\rL=2" the "\r"
  // splits nothing, so L is not a key and the fallback comes back.
  const struct {
    std::string content;
    const char* key;  // looked up in section A
    const char* value;
  } cases[] = {
      {"[A]\r\nK=a\rb\r\n", "K", "a\rb"}, {"[A]\r\nK=1\r\r\nL=2\r\n", "L", "2"},
      {"[A]\r\nK=1\r\r\r\n", "K", "1"},   {"[A]\r\r\nK=1\r\n", "K", "1"},
      {"[A]\r\n\rK=1\r\n", "K", "1"},     {"[A]\r\nK=1\rL=2\r\n", "L", "default"},
      {"\r\r\n[A]\r\nK=\r\r\n", "K", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    TempDir dir;
    IniFile document = load(dir, c.content);
    EXPECT_EQ(document.Get("A", c.key, "default"), c.value);
    ASSERT_TRUE(document.Save());
    EXPECT_EQ(readBytes(document.path()), c.content);
  }
}

TEST(IniFileSetSave, SetValueIsReadBack) {
  TempDir dir;
  IniFile document = load(dir, "[A]\n k = old \n");
  // Finds "[A]" and " k = old " despite the other case and the blanks. The blanks around the new
  // value are gone when it is read, both before and after saving.
  document.Set("a", "K", " new ");
  EXPECT_EQ(document.Get("A", "k", "default"), "new");
  ASSERT_TRUE(document.Save());
  EXPECT_EQ(load(dir, std::nullopt).Get("A", "K", "default"), "new");
}

// Names are turned into UTF-8 strings, so that accented ones can be compared byte for byte. The
// order is unspecified, which does not matter for the single entry expected by the callers.
std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(testing::fsPath(folder))) {
    names.push_back(testing::utf8Path(entry.path().filename()));
  }
  return names;
}

// Every saved file must load again: a line is saved with "\r\n", and the "\r" counts towards
// the load limit, so a line that only just loaded without it must not be written.
TEST(IniFileSave, RefusesALineThatCouldNotBeLoadedAgain) {
  struct Case {
    const char* name;
    std::string original;
    std::optional<std::string> value;  // set as GRAPHIC/K when present
    bool saved;
  };
  // With the "\r" added on saving, kMaxLineBytes - 1 bytes come to exactly kMaxLineBytes, which
  // still loads; one byte more does not. In the rows with a value, "K=" takes two bytes, so a
  // value of kMaxLineBytes - 3 makes the longest line that can be saved.
  const std::string longest(kMaxLineBytes - 1, 'x');
  const std::string tooLong(kMaxLineBytes, 'x');
  const Case cases[] = {
      {"longest line that survives", "[A]\n" + longest + "\n", std::nullopt, true},
      {"loaded line one byte too long", "[A]\n" + tooLong + "\n", std::nullopt, false},
      {"value that fits", "[GRAPHIC]\n", std::string(kMaxLineBytes - 3, 'v'), true},
      {"value one byte too long", "[GRAPHIC]\n", std::string(kMaxLineBytes - 2, 'v'), false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    IniFile document = load(dir, c.original);
    if (c.value) document.Set("GRAPHIC", "K", *c.value);
    const Status saved = document.Save();
    EXPECT_EQ(static_cast<bool>(saved), c.saved) << c.name;
    // Either the saved file loads again, or Save refuses and leaves the folder as it was: old
    // content in place and no temporary file.
    if (saved) {
      EXPECT_TRUE(loadINI(document.path())) << c.name;
    } else {
      EXPECT_TRUE(is(saved.error(), kLineTooLong)) << c.name;
      EXPECT_EQ(saved.error().message(), document.path() + ": line too long") << c.name;
      EXPECT_EQ(readBytes(document.path()), c.original) << c.name;
      EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"settings.ini"}) << c.name;
    }
  }
}

// The client folder of a Portuguese-speaking player is often under an accented name: the file
// is found, replaced and read again by that name, not by a mangled one beside it.
TEST(IniFileSave, WorksInAFolderWithAnAccentedName) {
  TempDir dir;
  // The escapes spell UTF-8 bytes: "\xc3\xa3" is "ã". The "o" after it is no hex digit, so it ends
  // the escape.
  const std::string folder = dir.file("Jo\xc3\xa3o");
  fs::create_directory(testing::fsPath(folder));
  std::string path = folder;
  path += "/Configura\xc3\xa7\xc3\xa3o.ini";
  writeBytes(path, "[GRAPHIC]\r\nWINDOW=0\r\n");
  auto loaded = loadINI(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Get("GRAPHIC", "WINDOW", "?"), "0");
  loaded->Set("GRAPHIC", "WINDOW", "1");
  ASSERT_TRUE(loaded->Save());
  EXPECT_EQ(readBytes(path), "[GRAPHIC]\r\nWINDOW=1\r\n");
  // A single entry shows both that the replacement kept the name and that no temporary file is
  // left.
  EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"Configura\xc3\xa7\xc3\xa3o.ini"});
}

TEST(IniFileSave, MissingFolderIsNotCreated) {
  TempDir dir;
  // Loading succeeds with an empty document although the folder is missing, so the problem shows
  // only when Save tries to write.
  auto document = loadINI(dir.file("gone/Server.ini"));
  ASSERT_TRUE(document);
  document->Set("LOGIN_SERVER", "COUNT", "1");
  auto saved = document->Save();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(is(saved.error(), kNotExist));
  EXPECT_FALSE(fs::exists(testing::fsPath(dir.file("gone"))));
}

}  // namespace
}  // namespace qor::ini
