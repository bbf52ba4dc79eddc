// ASCII letters' case, for the probes that ask a folder whether it folds case (paths_posix.cc,
// paths_win32.cc): a name is looked up again with its letters' case swapped.
#pragma once

#include <string>
#include <string_view>

namespace qor::patcher {

inline bool hasAsciiLetter(std::string_view name) {
  for (const char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  }
  return false;
}

inline std::string swapAsciiCase(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace qor::patcher
