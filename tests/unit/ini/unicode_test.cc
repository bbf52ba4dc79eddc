#include "ini/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qor::ini {
namespace {

struct TrimCase {
  const char* name;
  std::string_view text;
  std::string_view trimmed;
};

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAndKeepsEverythingElse) {
  const TrimCase cases[] = {
      {"empty", "", ""},
      {"only blanks", " \t\r\n\v\f", ""},
      {"ascii blanks both ends", " \t a b \t ", "a b"},
      {"no-break space and ideographic space", "\u00A0v\u3000", "v"},
      {"en quad to hair space, line and paragraph separators", "\u2000\u200A\u2028x\u2029", "x"},
      {"next line and narrow no-break space", "\u0085x\u202F", "x"},
      {"byte-order mark is not white space", "\uFEFFx\uFEFF", "\uFEFFx\uFEFF"},
      {"zero width space is not white space", "\u200Bx", "\u200Bx"},
      // Latin-1 no-break space (a lone 0xA0) is not valid UTF-8, so it stays.
      {"lone 0xA0 byte", "\xA0v\xA0", "\xA0v\xA0"},
      {"overlong space", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      {"overlong three-byte space", "\xE0\x80\xA0x\xE0\x80\xA0", "\xE0\x80\xA0x\xE0\x80\xA0"},
      {"overlong four-byte space", "\xF0\x80\x80\xA0x", "\xF0\x80\x80\xA0x"},
      {"stray continuation byte after a space", "x\u3000\x80", "x\u3000\x80"},
      {"continuation byte before a trailing space", "x\x80 ", "x\x80"},
      {"truncated sequence at the end", "x \xE3\x80", "x \xE3\x80"},
      {"space after a truncated sequence", "\xE3\x80 ", "\xE3\x80"},
      {"three-byte space after stray continuation bytes", "x\x80\x80\u3000", "x\x80\x80"},
  };
  for (const TrimCase& c : cases) {
    EXPECT_EQ(trimSpace(c.text), c.trimmed) << c.name;
  }
}

struct FoldCase {
  std::string_view a;
  std::string_view b;
  bool equal;
};

TEST(EqualFold, ComparesUnderSimpleCaseFolding) {
  const FoldCase cases[] = {
      {"", "", true},
      {"graphic", "GRAPHIC", true},
      {"Screen_Width", "SCREEN_WIDTH", true},
      {"SCREEN_WIDTH", "SCREEN_WIDT", false},
      {"A", "B", false},
      {"[", "{", false},  // differ by 0x20 but are not letters
      {"@", "`", false},
      {"ÄNDERN", "ändern", true},
      {"Ÿ", "ÿ", true},
      {"×", "÷", false},
      {"ĀĲĹŊŹ", "āĳĺŋź", true},
      {"ſ", "S", true},       // long s
      {"\u212A", "k", true},  // Kelvin sign
      {"\u212B", "Å", true},  // Angstrom sign
      {"µ", "Μ", true},       // micro sign and Greek capital mu
      {"Σ", "ς", true},
      {"ΣΊΓΜΑΣ", "σίγμας", true},  // final sigma
      {"ϴ", "ϑ", true},
      {"ẞ", "ß", true},
      {"ß", "ss", false},  // full folding is not simple folding
      {"İ", "i", false},
      {"НАСТРОЙКИ", "настройки", true},
      {"ЁЂЏ", "ёђџ", true},
      {"ѠҊӁӐ", "ѡҋӂӑ", true},
      {"Ӏ", "ӏ", true},
      // Bytes that are not UTF-8 stand for themselves.
      {"\xC9T\xC9", "\xC9t\xC9", true},
      {"\xC9", "\xE9", false},
      {"\xFF", "\xFE", false},
      {"\xC3", "\xC3\x89", false},
  };
  for (const FoldCase& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace qor::ini
