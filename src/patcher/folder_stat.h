// Querying many files that share folders: each folder is opened once and its files are looked up
// by their last segment, rather than walking every segment of every path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "patcher/file_ops.h"

namespace qor::patcher {

// Answers exactly as statFile(path) would, results and error texts alike. Keeps the folder of the
// last path open, so it pays off when consecutive paths share a folder. One per thread.
class FolderStat {
 public:
  [[nodiscard]] Result<FileStat> stat(const std::string& path);
  // Removes the name `path` (never a folder, never what a link leads to) when it exists, as
  // unlink(path) would; failures are not reported.
  void remove(const std::string& path);

  // The device and inode of the folder the last stat() looked in, when it was opened: two paths
  // whose folders answer alike and whose last segments match name one entry, whatever links
  // their folder paths went through.
  struct Identity {
    std::uint64_t device = 0;  // the volume
    std::uint64_t inode = 0;   // the folder within it
    bool operator==(const Identity&) const = default;
  };
  [[nodiscard]] std::optional<Identity> folder() const;

 private:
  void openFolder(std::string_view folder);

  std::string folder_;  // of the last path; meaningful once `opened_`
  bool opened_ = false;
  UniqueFd fd_;                       // folder_, when it could be opened
  int openErrno_ = 0;                 // why folder_ could not be opened
  std::optional<Identity> identity_;  // of fd_
};

}  // namespace qor::patcher
