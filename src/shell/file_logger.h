// The launcher's log file: one line per message, a level prefix of eight characters first.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace qor::shell {

// The eight-character prefix of a level: "TRACE | ", "DEBUG | ", "INFO  | ", "WARN  | ",
// "ERROR | ", "FATAL | ".
std::string_view levelPrefix(Level level);

// Appends lines to one file. The file is opened (created 0644 when missing) and closed again for
// every line, so it can be moved or deleted while the launcher runs. A line that cannot be
// written is dropped without a report: logging never fails its caller. Any thread may write;
// lines never interleave.
class FileLogger {
 public:
  FileLogger(std::string path, Level threshold);
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // Writes prefix + message + "\n" when `level` is at or above the threshold. A message that
  // already ends in "\n" does not get a second one; inner line feeds are kept as they are.
  void write(Level level, std::string_view message);

  const std::string& path() const { return path_; }
  Level threshold() const { return threshold_; }

 private:
  const std::string path_;
  const Level threshold_;
  std::mutex mu_;
};

// Appends `data` to the file `path` (UTF-8), made 0644 when missing, with one write that
// appends in one piece, also against other processes appending to the file: O_APPEND on POSIX,
// FILE_APPEND_DATA on Windows. False when it could not. Each system has its own file.
bool appendToFile(const std::string& path, std::string_view data);

// Replaces the whole file with the one line "fatal: " + text + "\n": what a failed start leaves
// behind. Failures are ignored.
void writeFatal(const std::string& path, std::string_view text);

}  // namespace qor::shell
