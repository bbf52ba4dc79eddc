// The two Unicode rules of INI names and values: what counts as white space, and which
// letters are the same without regard to case.
//
// Text is decoded as UTF-8. A byte that does not start a valid, shortest-form sequence is
// taken on its own and stands for itself: it is never white space and only ever equals the
// same byte. So files written in a single-byte code page pass through untouched.
#pragma once

#include <string_view>

namespace qor::ini {

// `text` without the white space at either end. White space is tab, line feed, vertical
// tab, form feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000. The byte-order mark U+FEFF is not white space.
[[nodiscard]] std::string_view trimSpace(std::string_view text);

// True when `a` and `b` are equal under Unicode simple case folding (one character maps to
// one character, so "ß" does not equal "ss").
//
// The folding table is deliberately compact: it covers ASCII, Latin-1 Supplement, Latin
// Extended-A, Greek and Coptic, Cyrillic with its Supplement, and the few characters
// elsewhere that fold onto those blocks (KELVIN SIGN, ANGSTROM SIGN, OHM SIGN, capital
// sharp s). Letters of other scripts compare exactly. The settings files use ASCII names;
// the table only has to make sure no plausible hand-edited name is told apart by case.
[[nodiscard]] bool equalFold(std::string_view a, std::string_view b);

}  // namespace qor::ini
