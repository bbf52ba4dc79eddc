#include "patcher/paths.h"

#include <memory>

#include "base/format.h"
#include "base/path.h"
#include "base/sha256.h"

namespace qor::patcher {
namespace {

bool isClean(std::string_view p) { return cleanPath(p) == p; }

// A relative path whose segments are all plain names: none empty, "." or "..", and no backslash
// or colon anywhere. Such a path is clean and cannot climb out of a root it is joined to.
bool isPlainRelative(std::string_view p) {
  if (p.empty()) return false;
  std::size_t segmentStart = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    const char c = i < p.size() ? p[i] : '/';
    if (c == '\\' || c == ':' || c == '\0') return false;
    if (c != '/') continue;
    const std::string_view segment = p.substr(segmentStart, i - segmentStart);
    if (segment.empty() || segment == "." || segment == "..") return false;
    segmentStart = i + 1;
  }
  return true;
}

Error unsafe(std::string_view p) { return errorf("patcher: unsafe path %q", p); }

bool keptInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// The simple lower-case form of the code point U+0080..U+07FF `c`, or `c` itself.
char32_t lowerTwoByte(char32_t c) {
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F)) {
    return c + 0x20;
  }
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c == 0x178) return 0xFF;
  // Latin Extended-A pairs its capitals with the next code point, even or odd by stretch.
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0 && c != 0x130) return c + 1;
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
  if (c >= 0x179 && c <= 0x17E && c % 2 == 1) return c + 1;
  return c;
}

}  // namespace

std::string foldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      continue;
    }
    const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
    if ((c & 0xE0) == 0xC0 && (next & 0xC0) == 0x80) {
      const char32_t code = (static_cast<char32_t>(c & 0x1F) << 6) | (next & 0x3F);
      const char32_t lower = code >= 0x80 ? lowerTwoByte(code) : code;
      out += static_cast<char>(0xC0 | (lower >> 6));
      out += static_cast<char>(0x80 | (lower & 0x3F));
      ++i;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

Result<std::string> SafePath(std::string_view root, std::string_view p) {
  // A NUL byte would cut the path short at the system call ("..\0x" is ".."): never a file name.
  if (p.empty() || p.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
    return fail(unsafe(p));
  }
  if (p.front() == '/') return fail(unsafe(p));
  // "." is clean but names the root itself, never a file inside it.
  if (!isClean(p) || p == ".") return fail(unsafe(p));
  if (p == ".." || p.starts_with("../")) return fail(unsafe(p));
  const std::string joined = joinPath(root, p);
  // A clean relative path without a leading ".." cannot leave root; check anyway, since this is
  // the one gate between a downloaded list and the file system.
  const std::string cleanRoot = cleanPath(root);
  const std::string prefix = cleanRoot == "/" ? "/" : cleanRoot + "/";
  if (cleanRoot == "." ? joined.starts_with("../") || joined == ".."
                       : !joined.starts_with(prefix)) {
    return fail(unsafe(p));
  }
  return joined;
}

SafePaths::SafePaths(std::string_view root) : root_(root) {
  // joinPath(root, p) for a plain p: the clean root, then p ("." stands for no prefix at all).
  const std::string cleanRoot = cleanPath(root);
  if (cleanRoot == ".") return;
  prefix_ = cleanRoot == "/" ? "/" : cleanRoot + "/";
}

Status SafePaths::resolve(std::string_view p, std::string& local) const {
  if (isPlainRelative(p)) {
    local.assign(prefix_);
    local.append(p);
    return {};
  }
  auto safe = SafePath(root_, p);
  if (!safe) return fail(safe.error());
  local = std::move(*safe);
  return {};
}

std::string escapePath(std::string_view p) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size() + 8);
  for (const char ch : p) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || keptInSegment(c)) {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0F];
    }
  }
  return out;
}

std::string stateDir(const std::string& clientDir) {
  const std::string preferred = joinPath(clientDir, "userdata");
  if (makeDirs(preferred) && writable(preferred)) return preferred;
  const std::string cache = userCacheDir();
  if (cache.empty()) return preferred;
  const auto digest = sha256(absolutePath(clientDir));
  return joinPath(joinPath(cache, "QorLauncher"), toHex(digest.data(), 8));
}

}  // namespace qor::patcher
