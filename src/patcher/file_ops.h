// The file-system operations the engine routes through replaceable functions, so tests can
// inject the failures a real system produces rarely (a file held open, a vanished file).
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/file_io.h"

namespace qor {
class Sha256;
}

namespace qor::patcher {

struct FileOps {
  // Opens a file for reading (hashing and verifying). The system's version neither waits for a
  // writer (a FIFO) nor for a device.
  std::function<Result<qor::File>(const std::string& path)> openForRead;
  // Renames a verified partial file onto its destination, replacing it.
  std::function<Status(const std::string& from, const std::string& to)> renameFile;
  // The renames of the launcher's own executable during a self-update.
  std::function<Status(const std::string& from, const std::string& to)> renameExecutable;
  // Flushes an open file (`path` names it in errors) to stable storage.
  std::function<Status(qor::File& file, const std::string& path)> flush;
  // Flushes everything written to the file system that holds the open file (`path` names it in
  // errors) to stable storage, where the system has such a flush (see File::flushFileSystem).
  std::function<Status(qor::File& file, const std::string& path)> flushFileSystem;
  // Gives the file `from` a second name `to`, which must not exist.
  std::function<Status(const std::string& from, const std::string& to)> link;
};

// The process-wide operations; tests replace members and restore them afterwards.
FileOps& fileOps();

// The system's versions.
Result<qor::File> systemOpenForRead(const std::string& path);
Status systemRename(const std::string& from, const std::string& to);
Status systemFlush(qor::File& file, const std::string& path);
Status systemFlushFileSystem(qor::File& file, const std::string& path);
Status systemLink(const std::string& from, const std::string& to);

// Length and modification time of a file, as the index records them.
struct FileStat {
  std::int64_t size = 0;
  std::int64_t modUnixNano = 0;
  // What kind of entry it is, and its permission bits; the index keeps neither.
  FileType type = FileType::kOther;
  std::uint32_t permissions = 0;
};
[[nodiscard]] Result<FileStat> statFile(const std::string& path);
// The same, from what the system answered.
FileStat fileStatOf(const FileInfo& info);

// SHA-256 of a whole file as 64 lower-case hexadecimal digits, read through fileOps().openForRead.
// `bytesRead`, when given, receives the number of bytes hashed. Anything but a regular file (a
// FIFO, a device, a folder, or a link to one) fails with ErrNotRegular and is not read: a device
// could be read for ever. A stop request ends the reading with kCanceled.
[[nodiscard]] Result<std::string> hashFile(const std::string& path,
                                           std::int64_t* bytesRead = nullptr,
                                           std::stop_token stop = {});

// What hashFile answers for anything but a regular file.
extern const Error ErrNotRegular;

// Opens the file at `path` and flushes it through fileOps().flush.
[[nodiscard]] Status flushFile(const std::string& path);

}  // namespace qor::patcher
