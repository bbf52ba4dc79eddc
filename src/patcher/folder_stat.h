// Querying many files that share folders: each folder is opened once and its files are looked up
// by their last segment, rather than walking every segment of every path.
#pragma once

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

 private:
  void openFolder(std::string_view folder);

  std::string folder_;  // of the last path; meaningful once `opened_`
  bool opened_ = false;
  UniqueFd fd_;        // folder_, when it could be opened
  int openErrno_ = 0;  // why folder_ could not be opened
};

}  // namespace qor::patcher
