/*
 * Answers root and working-folder questions with POSIX calls, and creates folders by recursing to
 * the parent before making the last one.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"

namespace qor {

std::size_t pathRoot(std::string_view path) { return !path.empty() && path.front() == '/' ? 1 : 0; }

std::string absolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return cleanPath(path);
  cwd.resize(cwd.find('\0'));
  return joinPath(cwd, path);
}

Status makeDirs(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return fail(Error::fromErrno("mkdir " + path, EEXIST));
  }
  const std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = makeDirs(parent); !made) return made;
  }
  // EEXIST passes because another process may have made the folder since stat, and because "a/b/"
  // has the parent "a/b", which the recursion has just created.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(Error::fromErrno("mkdir " + path, errno));
  }
  return {};
}

}  // namespace qor
