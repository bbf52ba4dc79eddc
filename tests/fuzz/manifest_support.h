// What the two manifest targets share: comparing what two readers made of one text, and the
// same text as only the general JSON reader takes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "patcher/manifest.h"

namespace qor::fuzz {

inline bool sameManifest(const patcher::Manifest& a, const patcher::Manifest& b) {
  if (a.Version != b.Version || a.Release != b.Release || a.Expires != b.Expires ||
      a.Files.size() != b.Files.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.Files.size(); ++i) {
    const patcher::File& x = a.Files[i];
    const patcher::File& y = b.Files[i];
    if (x.Path != y.Path || x.Size != y.Size || x.SHA256 != y.SHA256 || x.Keep != y.Keep) {
      return false;
    }
  }
  return true;
}

inline bool sameRecord(const patcher::Cached& a, const patcher::Cached& b) {
  return a.ETag == b.ETag && a.Signature == b.Signature && a.Signed == b.Signed &&
         sameManifest(a.manifest, b.manifest);
}

// The fast readers take only the exact form the engine writes, which starts without a blank:
// the same text after one is JSON all the same, read by the general reader alone.
inline std::string forTheGeneralReader(std::string_view text) { return " " + std::string(text); }

}  // namespace qor::fuzz
