/*
 * Opens the file anew for each append and reports success only when both open and write worked.
 */
#include <fcntl.h>

#include "base/file.h"
#include "base/unique_fd.h"
#include "shell/file_logger.h"

namespace qor::shell {

bool appendToFile(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  return fd && writeAll(fd.get(), data) == 0;
}

}  // namespace qor::shell
