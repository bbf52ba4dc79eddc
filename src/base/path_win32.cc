/*
 * Gives paths their Windows meaning while the rest of the program keeps UTF-8 and "/". Calls to
 * the system take the wide form from win32::widenPath, and absolutePath turns the answer back
 * before cleaning it.
 */
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/path.h"
#include "base/win32.h"

namespace qor {

std::size_t pathRoot(std::string_view path) {
  const auto slash = [&](std::size_t i) { return i < path.size() && path[i] == '/'; };
  // A network share, "//server/share": both names belong to the root, which ".." cannot leave.
  if (slash(0) && slash(1) && path.size() > 2 && !slash(2)) {
    // In "//server/share/x" the slashes found are at 8 and 14, so the root is the first 14
    // characters.
    std::size_t end = path.find('/', 2);
    if (end == std::string_view::npos) return path.size();
    const std::size_t share = path.find('/', end + 1);
    if (share == end + 1) return end;  // no share name
    return share == std::string_view::npos ? path.size() : share;
  }
  // A drive with its root folder.
  if (path.size() >= 3 && path[1] == ':' && slash(2) &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    // The slash counts as part of the root, so "C:name" has none and is treated as relative.
    return 3;
  }
  return slash(0) ? 1 : 0;
}

std::string absolutePath(std::string_view path) {
  auto wide = win32::widenPath(path.empty() ? std::string_view(".") : path);
  if (!wide) return cleanPath(path);
  // The first call returns the size with the terminating null, the second the length without it:
  // 5, then 4 for "C:\a". A second result that isn't smaller means the path grew in between.
  const DWORD needed = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (needed == 0) return cleanPath(path);
  std::wstring full(needed, L'\0');
  const DWORD got = ::GetFullPathNameW(wide->c_str(), needed, full.data(), nullptr);
  if (got == 0 || got >= needed) return cleanPath(path);
  full.resize(got);
  std::string out = win32::narrow(full);
  std::replace(out.begin(), out.end(), '\\', '/');
  return cleanPath(out);
}

Status makeDirs(const std::string& path) {
  auto wide = win32::widenPath(path);
  if (!wide) return fail(errorf("mkdir %s: %w", path, wide.error()));
  if (const DWORD attributes = ::GetFileAttributesW(wide->c_str());
      attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(Error::fromErrno("mkdir " + path, EEXIST));
  }
  const std::string parent = dirName(path);
  // The parent of "C:/" is "C:/" itself, which ends the recursion at a drive.
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = makeDirs(parent); !made) return made;
  }
  if (!::CreateDirectoryW(wide->c_str(), nullptr)) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return fail(win32::errorOf("mkdir " + path, code));
  }
  return {};
}

}  // namespace qor
