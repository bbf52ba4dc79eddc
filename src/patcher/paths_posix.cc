// The path checks' questions to the file system on Linux: whether a folder folds case, whether
// it is writable, where the user's cache is.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "patcher/ascii_case.h"
#include "patcher/paths.h"

namespace qor::patcher {
namespace {

constexpr std::string_view kProbePrefix = ".qorwrite-";

std::string probeName() {
  unsigned char random[8];
  // The kernel's generator first: asking OpenSSL's would set up its generator, which costs a
  // quick check of an unchanged client more than the probe itself.
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random) &&
      RAND_bytes(random, sizeof random) != 1) {
    return {};
  }
  return std::string(kProbePrefix) + toHex(random, sizeof random);
}

// Whether `other` reaches the same entry of `folder` as `name` does; false when either is missing.
bool sameEntry(const std::string& folder, std::string_view name, const std::string& other) {
  struct stat a {};
  struct stat b {};
  return ::lstat(joinPath(folder, name).c_str(), &a) == 0 &&
         ::lstat(joinPath(folder, other).c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// Entries of a folder looked at for a name with a letter before a probe is written instead.
constexpr int kCaseEntriesRead = 64;

}  // namespace

bool foldsCase(const std::string& folder) {
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return false;
    for (int read = 0; read < kCaseEntriesRead; ++read) {
      const dirent* entry = ::readdir(dir.get());
      if (!entry) break;
      const std::string_view name = entry->d_name;
      if (!hasAsciiLetter(name)) continue;
      return sameEntry(folder, name, swapAsciiCase(name));
    }
  }
  const std::string probe = probeName();
  if (probe.empty()) return false;
  UniqueFd fd(
      ::open(joinPath(folder, probe).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return false;
  fd.reset();
  const bool folds = sameEntry(folder, probe, swapAsciiCase(probe));
  ::unlink(joinPath(folder, probe).c_str());
  return folds;
}

std::string userCacheDir() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') return cache;
  if (const char* home = std::getenv("HOME"); home && *home) return joinPath(home, ".cache");
  return {};
}

bool writable(const std::string& folder) {
  const std::string name = probeName();
  if (name.empty()) return false;
  const std::string probe = joinPath(folder, name);
  UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return false;
  fd.reset();
  ::unlink(probe.c_str());
  return true;
}

}  // namespace qor::patcher
