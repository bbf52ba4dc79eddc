#include "patcher/paths.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>

#include "base/format.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/unique_fd.h"

namespace qor::patcher {
namespace {

bool isClean(std::string_view p) { return cleanPath(p) == p; }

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

}  // namespace

Result<std::string> SafePath(std::string_view root, std::string_view p) {
  if (p.empty() || p.find_first_of("\\:") != std::string_view::npos) return fail(unsafe(p));
  if (p.front() == '/') return fail(unsafe(p));
  if (!isClean(p)) return fail(unsafe(p));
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

std::string userCacheDir() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') return cache;
  if (const char* home = std::getenv("HOME"); home && *home) return joinPath(home, ".cache");
  return {};
}

std::string stateDir(const std::string& clientDir) {
  const std::string preferred = joinPath(clientDir, "userdata");
  if (makeDirs(preferred) && writable(preferred)) return preferred;
  const std::string cache = userCacheDir();
  if (cache.empty()) return preferred;
  const auto digest = sha256(absolutePath(clientDir));
  return joinPath(joinPath(cache, "QorLauncher"), toHex(digest.data(), 8));
}

bool writable(const std::string& folder) {
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) return false;
  const std::string probe = joinPath(folder, ".qorwrite-" + toHex(random, sizeof random));
  UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return false;
  fd.reset();
  ::unlink(probe.c_str());
  return true;
}

}  // namespace qor::patcher
