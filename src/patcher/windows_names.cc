/*
 * Judges manifest paths by Windows naming rules using string checks alone, without touching the
 * file system. Each path is cut at its slashes and the first segment with a problem decides the
 * answer; the list check adds a case-folded lookup for clashes between paths and gathers its
 * findings instead of stopping at the first.
 */
#include "patcher/windows_names.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

#include "base/format.h"
#include "patcher/paths.h"

namespace qor::patcher {
namespace {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Windows takes these as devices whatever extension follows: "nul.txt" opens NUL.
bool isDeviceName(std::string_view segment) {
  // The stem ends at the first dot, not the last, so "Com1.tar.gz" is tested as "Com1"; without a
  // dot, npos makes it the whole segment.
  const std::string_view stem = segment.substr(0, segment.find('.'));
  static constexpr std::array<std::string_view, 4> kDevices = {"CON", "PRN", "AUX", "NUL"};
  for (const std::string_view device : kDevices) {
    if (equalsIgnoringAsciiCase(stem, device)) return true;
  }
  if (stem.size() != 4 || stem[3] < '1' || stem[3] > '9') return false;
  return equalsIgnoringAsciiCase(stem.substr(0, 3), "COM") ||
         equalsIgnoringAsciiCase(stem.substr(0, 3), "LPT");
}

bool isKeptOut(char c) {
  // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
  // characters without this cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || std::string_view("<>\"|?*").find(c) != std::string_view::npos;
}

std::string_view segmentProblem(std::string_view segment) {
  // Must come first, since back() below needs a non-empty segment.
  if (segment.empty()) return {};
  if (isDeviceName(segment)) return "a reserved device name";
  if (segment.back() == '.' || segment.back() == ' ') return "a name ending in a dot or a space";
  if (std::ranges::any_of(segment, isKeptOut)) return "a character Windows keeps out of names";
  return {};
}

}  // namespace

std::string_view windowsNameProblem(std::string_view p) {
  std::size_t start = 0;
  // At p.size() the last segment is empty; the next start, p.size() + 1, ends the loop.
  while (start <= p.size()) {
    const std::size_t slash = std::min(p.find('/', start), p.size());
    if (const auto problem = segmentProblem(p.substr(start, slash - start)); !problem.empty()) {
      return problem;
    }
    start = slash + 1;
  }
  return {};
}

std::vector<Error> windowsPathProblems(const std::vector<File>& files) {
  std::vector<Error> problems;
  std::vector<std::string> folded;
  folded.reserve(files.size());
  // Filled completely before the map takes views into these strings, which must not move
  // afterwards.
  for (const File& file : files) folded.push_back(foldName(file.Path));
  std::unordered_map<std::string_view, std::size_t> seen;  // folded path -> first position
  seen.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i].Path;
    if (const auto problem = windowsNameProblem(path); !problem.empty()) {
      problems.push_back(errorf("%q cannot be stored on Windows: %s", path, problem));
    }
    const auto [first, fresh] = seen.emplace(folded[i], i);
    // An exact repeat is not reported here; checkManifestPaths refuses it.
    if (!fresh && files[first->second].Path != path) {
      problems.push_back(errorf("%q and %q are one file on Windows, which ignores case",
                                files[first->second].Path, path));
    }
  }
  return problems;
}

}  // namespace qor::patcher
