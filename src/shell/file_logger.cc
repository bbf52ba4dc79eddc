#include "shell/file_logger.h"

#include <string>
#include <utility>

#include "base/file_io.h"

namespace qor::shell {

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
  // One write per line under the lock: an appending write keeps each line whole even against
  // other processes appending to the same file. Nothing to report to: the log itself is where
  // failures would go.
  std::lock_guard lock(mu_);
  (void)appendToFile(path_, line);
}

void writeFatal(const std::string& path, std::string_view text) {
  std::string line = "fatal: ";
  line.append(text).push_back('\n');
  auto file = File::open(path, OpenMode::kReadWrite, 0644);
  if (!file) return;
  if (!file->truncate(0) || !file->write(line)) return;
  (void)file->close();
}

}  // namespace qor::shell
