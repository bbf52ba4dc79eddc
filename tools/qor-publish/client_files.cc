/*
 * Walks a client folder and returns its regular files sorted by path, or one error that joins the
 * problems found. Folders wait in a pending list instead of being recursed into; each name passes
 * launcherOwned() first, is then classified by lstat, and only regular files reach the leave-out
 * and name checks. A problem does not stop the walk, so one run reports them together, but a
 * single one means that no list is returned.
 */
#include "client_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/path.h"
#include "patcher/paths.h"

namespace qor::publish_tool {
namespace {

constexpr std::string_view kStateFolder = "userdata";
constexpr std::string_view kPartialSuffix = ".qorpart";
constexpr std::string_view kProbePrefix = ".qorwrite-";
// Files the launcher keeps beside its executable in the client folder.
constexpr std::string_view kLauncherFiles[] = {"QorLauncher.log", "QorLauncher.dev.json",
                                               "QorLauncher.old", "QorLauncher.new"};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool validUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// The names in one folder, "." and ".." left out.
Result<std::vector<std::string>> folderEntries(const std::string& folder) {
  DirHandle dir(::opendir(folder.c_str()));
  if (!dir) return fail(sysError("open folder " + quote(folder)));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return fail(sysError("read folder " + quote(folder)));
  return names;
}

// Why a regular file at `path` cannot be listed, if it cannot.
std::optional<Error> nameProblem(const std::string& root, const std::string& path) {
  if (!validUtf8(path)) return Error(format("%q: the name is not valid UTF-8", path));
  if (auto safe = patcher::SafePath(root, path); !safe) {
    return errorf("%q: the launcher would refuse this name (%v)", path, safe.error());
  }
  return std::nullopt;
}

// Serves a single run(), which moves the collected files or problems out. It holds references to
// the root and the leave-out set, so both must outlive it.
class Walk {
 public:
  Walk(const std::string& root, const LeaveOut& leaveOut) : root_(root), leaveOut_(leaveOut) {}

  Result<std::vector<ClientFile>> run() {
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
      const std::string folder = std::move(pending.back());
      pending.pop_back();
      visitFolder(folder, pending);
    }
    if (!problems_.empty()) return fail(join(std::move(problems_)));
    // Folders are visited last in, first out, and readdir gives no fixed order; sorting makes the
    // result independent of both.
    std::ranges::sort(files_, {}, &ClientFile::path);
    return std::move(files_);
  }

 private:
  // Lists the folder at `folder` (relative to the root); adds its subfolders to `pending`.
  void visitFolder(const std::string& folder, std::vector<std::string>& pending) {
    auto names = folderEntries(folder.empty() ? root_ : joinPath(root_, folder));
    if (!names) {
      problems_.push_back(names.error());
      return;
    }
    for (const std::string& name : *names) {
      const std::string path = folder.empty() ? name : folder + "/" + name;
      // Tested before the entry is looked at: a folder with such a name is skipped with all it
      // holds, and a symbolic link with such a name is no problem.
      if (launcherOwned(path)) continue;
      visitEntry(path, pending);
    }
  }

  void visitEntry(const std::string& path, std::vector<std::string>& pending) {
    const std::string local = joinPath(root_, path);
    struct stat info {};
    // lstat, not stat: a link must show up as a link here, or the walk would follow it out of the
    // root.
    if (::lstat(local.c_str(), &info) != 0) {
      problems_.push_back(sysError("stat " + quote(path)));
    } else if (S_ISDIR(info.st_mode)) {
      pending.push_back(path);
    } else if (S_ISLNK(info.st_mode)) {
      problems_.push_back(Error(
          format("%q: a symbolic link; links are not followed and cannot be published", path)));
    } else if (!S_ISREG(info.st_mode)) {
      problems_.push_back(Error(format("%q: not a regular file", path)));
    } else if (!leftOut(path, info)) {
      if (auto problem = nameProblem(root_, path)) {
        problems_.push_back(*problem);
      } else {
        files_.push_back({path, local});
      }
    }
  }

  bool leftOut(const std::string& path, const struct stat& info) const {
    const FileIdentity identity{info.st_dev, info.st_ino};
    // An identity that is not set equals no file, so then only the paths count.
    return leaveOut_.paths.contains(path) || leaveOut_.identity == identity;
  }

  const std::string& root_;
  const LeaveOut& leaveOut_;
  std::vector<ClientFile> files_;
  std::vector<Error> problems_;
};

}  // namespace

bool launcherOwned(std::string_view path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.ends_with(kPartialSuffix) || name.starts_with(kProbePrefix)) return true;
  // The suffix and prefix above count at any depth, the fixed names only directly in the root:
  // "userdata" is left out, "maps/userdata" is not.
  const bool topLevel = name.size() == path.size();
  if (!topLevel) return false;
  return name == kStateFolder ||
         std::ranges::find(kLauncherFiles, name) != std::end(kLauncherFiles);
}

Result<std::vector<ClientFile>> listClientFiles(const std::string& root, const LeaveOut& leaveOut) {
  return Walk(root, leaveOut).run();
}

}  // namespace qor::publish_tool
