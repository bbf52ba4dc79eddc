#include "shell/file_logger.h"

#include <fcntl.h>

#include <string>
#include <utility>

#include "base/file.h"
#include "base/unique_fd.h"

namespace qor::shell {
namespace {

void writeLine(const std::string& path, int flags, std::string_view line) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644));
  if (!fd) return;
  // Nothing to report to: the log itself is where failures would go.
  (void)writeAll(fd.get(), line);
}

}  // namespace

std::string_view levelPrefix(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE | ";
    case Level::Debug:
      return "DEBUG | ";
    case Level::Info:
      return "INFO  | ";
    case Level::Warning:
      return "WARN  | ";
    case Level::Error:
      return "ERROR | ";
    case Level::Fatal:
      return "FATAL | ";
  }
  return "INFO  | ";
}

FileLogger::FileLogger(std::string path, Level threshold)
    : path_(std::move(path)), threshold_(threshold) {}

void FileLogger::write(Level level, std::string_view message) {
  if (static_cast<int>(level) < static_cast<int>(threshold_)) return;
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line;
  line.reserve(8 + message.size() + 1);
  line.append(levelPrefix(level)).append(message).push_back('\n');
  // One write per line under the lock: O_APPEND keeps each line whole even against other
  // processes appending to the same file.
  std::lock_guard lock(mu_);
  writeLine(path_, O_APPEND, line);
}

void writeFatal(const std::string& path, std::string_view text) {
  std::string line = "fatal: ";
  line.append(text).push_back('\n');
  writeLine(path, O_TRUNC, line);
}

}  // namespace qor::shell
