// Manifest paths: a path SafePath accepts names something strictly inside the root (never the
// root itself, never above it), is plain (no empty, "." or ".." segment, no backslash, colon or
// NUL), and SafePaths, the fast form for many paths, decides exactly as SafePath does. The
// escaped form of any path holds only URL-safe bytes and decodes back to the path. Folding a
// path's case keeps its length and every byte that is no letter, and folds it for good.
//
// Input: a byte giving the root's length, the root, then the manifest path.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/path.h"
#include "fuzz_support.h"
#include "patcher/paths.h"

namespace {

using qor::fuzz::check;

bool plainSegments(std::string_view p) {
  if (p.empty() || p.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = p.find('/', start);
    const std::string_view segment = p.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Whether `local` names something strictly inside the clean root `root`.
bool strictlyInside(const std::string& root, const std::string& local) {
  if (root == ".")
    return local != "." && local != ".." && !local.starts_with("../") && !local.starts_with("/");
  const std::string prefix = root == "/" ? "/" : root + "/";
  return local.size() > prefix.size() && local.starts_with(prefix);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the percent escapes; nothing for a malformed escape or a byte that should have been one.
std::optional<std::string> unescape(std::string_view escaped) {
  static constexpr std::string_view kKept = "-_.~$&+:=@/";
  std::string out;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    const bool alphanumeric =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alphanumeric || kKept.find(c) != std::string_view::npos) {
      out += c;
      continue;
    }
    if (c != '%' || i + 2 >= escaped.size() || hexValue(escaped[i + 1]) < 0 ||
        hexValue(escaped[i + 2]) < 0) {
      return std::nullopt;
    }
    out += static_cast<char>(hexValue(escaped[i + 1]) * 16 + hexValue(escaped[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qor::fuzz::Parts parts(data, size);
  const std::string root(parts.counted());
  const std::string_view p = parts.rest();

  const auto safe = qor::patcher::SafePath(root, p);
  std::string local;
  const auto resolved = qor::patcher::SafePaths(root).resolve(p, local);
  check(safe.has_value() == resolved.has_value(), "SafePath and SafePaths disagree",
        root + " | " + std::string(p));
  if (safe) {
    check(*safe == local, "SafePath and SafePaths give different local paths",
          *safe + " | " + local);
    check(plainSegments(p), "an accepted path is not plain", std::string(p));
    check(strictlyInside(qor::cleanPath(root), *safe), "an accepted path is not inside the root",
          root + " | " + std::string(p) + " -> " + *safe);
  }

  const std::string escaped = qor::patcher::escapePath(p);
  const auto decoded = unescape(escaped);
  check(decoded.has_value(), "the escaped path holds a byte a URL path cannot", escaped);
  check(*decoded == p, "the escaped path does not decode back", escaped);

  // Folding keeps every byte's place (so a folded path splits into the same segments) and is
  // done once for good.
  const std::string folded = qor::patcher::foldName(p);
  check(folded.size() == p.size(), "folding changes the length", std::string(p));
  for (std::size_t i = 0; i < p.size(); ++i) {
    const bool letter = p[i] >= 'A' && p[i] <= 'Z';
    if (static_cast<unsigned char>(p[i]) < 0x80 && !letter) {
      check(folded[i] == p[i], "folding changes a byte that is no letter", std::string(p));
    }
  }
  check(qor::patcher::foldName(folded) == folded, "folding twice changes the name", folded);
  return 0;
}
