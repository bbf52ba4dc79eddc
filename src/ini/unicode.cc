#include "ini/unicode.h"

#include <cstddef>
#include <cstdint>

namespace qor::ini {
namespace {

// One decoded character, or a single byte that is not valid UTF-8 (valid == false).
struct Rune {
  char32_t value;
  std::size_t size;
  bool valid;
};

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

Rune invalidByte(unsigned char byte) { return Rune{byte, 1, false}; }

// Decodes the character at the start of `text` (not empty). Overlong forms, surrogates and
// values past U+10FFFF are invalid, so no other spelling of a space can pass as one.
Rune decodeFirst(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return Rune{lead, 1, true};

  std::size_t size = 0;
  char32_t value = 0;
  unsigned char low = 0x80;  // allowed range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return invalidByte(lead);
  }
  if (text.size() < size) return invalidByte(lead);

  const auto second = static_cast<unsigned char>(text[1]);
  if (second < low || second > high) return invalidByte(lead);
  value = (value << 6) | (second & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if (!isContinuation(next)) return invalidByte(lead);
    value = (value << 6) | (next & 0x3F);
  }
  return Rune{value, size, true};
}

// Decodes the character that ends `text` (not empty). A sequence counts only when it
// decodes validly and ends exactly at the end; otherwise the last byte stands alone.
Rune decodeLast(std::string_view text) {
  const std::size_t end = text.size();
  const std::size_t earliest = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > earliest && isContinuation(static_cast<unsigned char>(text[start]))) --start;
  const Rune rune = decodeFirst(text.substr(start));
  if (rune.valid && start + rune.size == end) return rune;
  return invalidByte(static_cast<unsigned char>(text[end - 1]));
}

bool isSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool isEven(char32_t c) { return c % 2 == 0; }

// Pairs where the capital letter has the even code and the small one the next odd code.
char32_t foldEvenCapital(char32_t c) { return isEven(c) ? c + 1 : c; }

// Pairs where the capital letter has the odd code.
char32_t foldOddCapital(char32_t c) { return isEven(c) ? c : c + 1; }

char32_t foldLatin1(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c == 0xB5) return 0x3BC;  // MICRO SIGN folds to Greek small mu
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  return c;
}

char32_t foldLatinExtendedA(char32_t c) {
  if (c <= 0x12F) return foldEvenCapital(c);
  if (c >= 0x132 && c <= 0x137) return foldEvenCapital(c);
  if (c >= 0x139 && c <= 0x148) return foldOddCapital(c);
  if (c >= 0x14A && c <= 0x177) return foldEvenCapital(c);
  if (c == 0x178) return 0xFF;  // Y WITH DIAERESIS
  if (c >= 0x179 && c <= 0x17E) return foldOddCapital(c);
  if (c == 0x17F) return 's';  // LONG S
  return c;                    // U+0130, U+0131, U+0138, U+0149 have no simple folding
}

// A letter outside the regular ranges and the letter it folds to.
struct FoldPair {
  char32_t from;
  char32_t to;
};

template <std::size_t N>
char32_t lookupSingle(const FoldPair (&table)[N], char32_t c) {
  for (const FoldPair& pair : table) {
    if (pair.from == c) return pair.to;
  }
  return c;
}

constexpr FoldPair kGreekSingles[] = {
    {0x345, 0x3B9}, {0x370, 0x371}, {0x372, 0x373}, {0x376, 0x377}, {0x37F, 0x3F3},
    {0x386, 0x3AC}, {0x38C, 0x3CC}, {0x3C2, 0x3C3}, {0x3CF, 0x3D7}, {0x3D0, 0x3B2},
    {0x3D1, 0x3B8}, {0x3D5, 0x3C6}, {0x3D6, 0x3C0}, {0x3F0, 0x3BA}, {0x3F1, 0x3C1},
    {0x3F4, 0x3B8}, {0x3F5, 0x3B5}, {0x3F7, 0x3F8}, {0x3F9, 0x3F2}, {0x3FA, 0x3FB},
};

char32_t foldGreek(char32_t c) {
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if (c >= 0x3D8 && c <= 0x3EF) return foldEvenCapital(c);
  if (c >= 0x3FD) return c - 0x82;
  return lookupSingle(kGreekSingles, c);
}

char32_t foldCyrillic(char32_t c) {
  if (c <= 0x40F) return c + 0x50;
  if (c <= 0x42F) return c + 0x20;
  if (c >= 0x460 && c <= 0x481) return foldEvenCapital(c);
  if (c >= 0x48A && c <= 0x4BF) return foldEvenCapital(c);
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x4C1 && c <= 0x4CE) return foldOddCapital(c);
  if (c >= 0x4D0) return foldEvenCapital(c);
  return c;
}

// Letters of other blocks that fold onto the blocks handled here.
constexpr FoldPair kOtherSingles[] = {
    {0x1E9E, 0xDF},   // CAPITAL SHARP S
    {0x2126, 0x3C9},  // OHM SIGN
    {0x212A, 'k'},    // KELVIN SIGN
    {0x212B, 0xE5},   // ANGSTROM SIGN
};

// The simple case folding of `c`: the one character that every case variant maps to.
char32_t simpleFold(char32_t c) {
  if (c < 0x100) return foldLatin1(c);
  if (c <= 0x17F) return foldLatinExtendedA(c);
  if (c >= 0x345 && c <= 0x3FF) return foldGreek(c);
  if (c >= 0x400 && c <= 0x52F) return foldCyrillic(c);
  return lookupSingle(kOtherSingles, c);
}

bool sameCharacter(const Rune& a, const Rune& b) {
  if (a.valid != b.valid) return false;
  if (!a.valid) return a.value == b.value;  // stray bytes match only themselves
  return a.value == b.value || simpleFold(a.value) == simpleFold(b.value);
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    const Rune rune = decodeFirst(text);
    if (!rune.valid || !isSpace(rune.value)) break;
    text.remove_prefix(rune.size);
  }
  while (!text.empty()) {
    const Rune rune = decodeLast(text);
    if (!rune.valid || !isSpace(rune.value)) break;
    text.remove_suffix(rune.size);
  }
  return text;
}

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const Rune left = decodeFirst(a);
    const Rune right = decodeFirst(b);
    if (!sameCharacter(left, right)) return false;
    a.remove_prefix(left.size);
    b.remove_prefix(right.size);
  }
  return a.empty() && b.empty();
}

}  // namespace qor::ini
