// The path checks' questions to the file system on Windows: whether a folder folds case, whether
// it is writable, where the user's cache is.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/file_io.h"
#include "base/format.h"
#include "base/path.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/win32.h"
#include "patcher/ascii_case.h"
#include "patcher/paths.h"

namespace qor::patcher {
namespace {

constexpr std::string_view kProbePrefix = ".qorwrite-";

// Entries of a folder looked at for a name with a letter before a probe is written instead.
constexpr int kCaseEntriesRead = 64;

std::string probeName() {
  auto random = randomBytes(8);
  if (!random) return {};
  return std::string(kProbePrefix) +
         toHex(reinterpret_cast<const std::uint8_t*>(random->data()), random->size());
}

// Whether `other` reaches the same entry of `folder` as `name` does; false when either is missing.
bool sameEntry(const std::string& folder, std::string_view name, const std::string& other) {
  auto a = statPath(joinPath(folder, name), /*followLinks=*/false);
  auto b = statPath(joinPath(folder, other), /*followLinks=*/false);
  return a && b && a->volume == b->volume && a->id == b->id;
}

}  // namespace

bool foldsCase(const std::string& folder) {
  auto wide = win32::widenPath(folder);
  if (!wide) return false;
  {
    std::error_code ec;
    std::filesystem::directory_iterator entries(std::filesystem::path(*wide), ec);
    if (ec) return false;
    int read = 0;
    for (auto it = entries;
         !ec && it != std::filesystem::directory_iterator() && read < kCaseEntriesRead;
         it.increment(ec), ++read) {
      const std::string name = utf8Of(it->path().filename());
      if (!hasAsciiLetter(name)) continue;
      return sameEntry(folder, name, swapAsciiCase(name));
    }
  }
  const std::string probe = probeName();
  if (probe.empty()) return false;
  {
    auto made = qor::File::open(joinPath(folder, probe), OpenMode::kCreateNew);
    if (!made) return false;
  }
  const bool folds = sameEntry(folder, probe, swapAsciiCase(probe));
  (void)removeFile(joinPath(folder, probe));
  return folds;
}

std::string userCacheDir() {
  // The user's local application data, which roams to no other machine.
  const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
  if (!local || !*local) return {};
  return utf8Of(std::filesystem::path(local));
}

bool writable(const std::string& folder) {
  const std::string name = probeName();
  if (name.empty()) return false;
  const std::string probe = joinPath(folder, name);
  {
    auto made = qor::File::open(probe, OpenMode::kCreateNew);
    if (!made) return false;
  }
  (void)removeFile(probe);
  return true;
}

}  // namespace qor::patcher
