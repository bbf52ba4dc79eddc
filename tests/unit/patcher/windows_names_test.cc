/*
 * Checks two functions against fixed expectations: windowsNameProblem, which judges one path, and
 * windowsPathProblems, which judges a list of files and also compares their paths with each other.
 * An empty string or an empty list means there is nothing to report. filesAt and messagesOf turn
 * plain strings into File values and Error values back into strings, so the expectations can be
 * written as text.
 */
#include "patcher/windows_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::patcher {
namespace {

TEST(WindowsNameProblem, RefusesWhatWindowsCannotStoreInAnySegment) {
  struct Case {
    const char* path;
    const char* problem;  // empty: Windows can hold it
  };
  // A device name counts in a folder as well as in the last segment, and is matched up to the
  // first dot: "Aux.tar.gz/readme" is refused because of "Aux".
  const Case cases[] = {
      {"CON", "a reserved device name"},
      {"con", "a reserved device name"},
      {"data/nul.txt", "a reserved device name"},
      {"Aux.tar.gz/readme", "a reserved device name"},
      {"prn", "a reserved device name"},
      {"logs/COM1", "a reserved device name"},
      {"lpt9.log", "a reserved device name"},
      {"data/save./x", "a name ending in a dot or a space"},
      {"readme ", "a name ending in a dot or a space"},
      {"data/..x.", "a name ending in a dot or a space"},
      {"what?.txt", "a character Windows keeps out of names"},
      {"a<b", "a character Windows keeps out of names"},
      {"say \"hi\"", "a character Windows keeps out of names"},
      {"pipe|d", "a character Windows keeps out of names"},
      {"star*", "a character Windows keeps out of names"},
      {"tab\there", "a character Windows keeps out of names"},
      // Names that only look like devices, and what Windows stores as it is.
      {"CONSOLE.txt", ""},
      {"com0", ""},
      {"com10", ""},
      {"lpt", ""},
      {"xcon", ""},
      {"data/con_fig.ini", ""},
      {".hidden", ""},
      {" leading space", ""},
      {"Veyl Online/data/mapa \xc3\xa1gua.pak", ""},
      {"a.b.c", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(windowsNameProblem(c.path), c.problem);
  }
}

std::vector<File> filesAt(const std::vector<std::string>& paths) {
  std::vector<File> files;
  // The path alone differs between entries, so a difference in the result can come from nothing
  // else.
  for (const auto& path : paths) files.push_back(File{path, 1, "00", false});
  return files;
}

std::vector<std::string> messagesOf(const std::vector<Error>& errors) {
  std::vector<std::string> out;
  for (const Error& e : errors) out.push_back(e.message());
  return out;
}

TEST(WindowsPathProblems, NamesEveryPathAndEveryPairThatIsOneFileThere) {
  const auto problems = messagesOf(
      windowsPathProblems(filesAt({"Data/a.pak", "data/A.PAK", "data/b.pak", "nul",
                                   "\xc3\x89t\xc3\xa9.ini", "\xc3\xa9T\xc3\x89.ini", "ok.txt"})));
  // Whole vectors are compared, so order and count matter too: "data/b.pak" and "ok.txt" must add
  // no message. The last pair swaps É and é in UTF-8, so ignoring case has to reach beyond ASCII.
  EXPECT_EQ(problems,
            (std::vector<std::string>{
                R"("Data/a.pak" and "data/A.PAK" are one file on Windows, which ignores case)",
                R"("nul" cannot be stored on Windows: a reserved device name)",
                "\"\xc3\x89t\xc3\xa9.ini\" and \"\xc3\xa9T\xc3\x89.ini\" are one file on "
                "Windows, which ignores case",
            }));
  // The same file name in two different folders is not a clash.
  EXPECT_TRUE(windowsPathProblems(filesAt({"a.pak", "b.pak", "data/a.pak"})).empty());
  EXPECT_TRUE(windowsPathProblems({}).empty());
}

}  // namespace
}  // namespace qor::patcher
