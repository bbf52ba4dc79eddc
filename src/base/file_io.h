// An open file and the operations on it that differ between systems: opening by a UTF-8 path,
// reading at an offset, writing, flushing, truncating, locking, and replacing one file by
// another. Each system has its own file (file_io_posix.cc, file_io_win32.cc); every failure is an
// Error "<operation> <path>: <the system's text>" classified as Error::fromErrno classifies
// (a missing file is kNotExist, and a Windows code carries the errno of the same meaning).
#pragma once

#include <sys/types.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qor {

#ifdef _WIN32
using NativeFile = void*;  // a HANDLE
#else
using NativeFile = int;  // a file descriptor
#endif

enum class OpenMode {
  kRead,       // an existing file, for reading
  kReadWrite,  // an existing file or a new one, for reading and writing
  kCreateNew,  // a new file for writing; one that exists fails with EEXIST
  // An existing file for reading, opened without waiting: a FIFO or a device does not hold the
  // open (for a writer, for the device), so that info() can judge it before anything is read.
  kReadNoWait,
  // The entry at the name itself for reading and writing, made when missing, without waiting:
  // never what a link there leads to. A symbolic link fails with ELOOP (POSIX) or is opened as
  // itself (Windows: a reparse point, which info() reports as kLink).
  kOwnReadWrite,
  // The entry at the name itself for reading, without waiting: as kOwnReadWrite, never made.
  kOwnRead,
  // kOwnReadWrite for a new file only: one that exists fails with EEXIST.
  kOwnCreateNew,
  // An existing file, open to be flushed: for reading where that is enough to flush it (POSIX),
  // for writing where flushing needs that (Windows).
  kFlush,
};

// Whether File::flushFileSystem flushes everything written to the file system (Linux's syncfs),
// rather than the one file (Windows, where only each file's own flush exists).
#ifdef _WIN32
inline constexpr bool kFlushesWholeFileSystem = false;
#else
inline constexpr bool kFlushesWholeFileSystem = true;
#endif

enum class FileType { kRegular, kFolder, kLink, kOther };

// What the system tells of a file.
struct FileInfo {
  FileType type = FileType::kOther;
  std::int64_t size = 0;
  std::int64_t modUnixNano = 0;   // last modification, nanoseconds since 1970 (UTC)
  std::uint32_t links = 1;        // the names the file has
  std::uint32_t permissions = 0;  // the POSIX permission bits (07777); 0 where there are none
  std::uint64_t volume = 0;       // the file system that holds it
  std::uint64_t id = 0;           // the file within its volume (an inode, a file index)
};

class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens `path` (UTF-8, "/"-separated). A new file gets the permission bits `mode` (less the
  // umask) where the system has them. No child process inherits the file.
  [[nodiscard]] static Result<File> open(const std::string& path, OpenMode mode,
                                         mode_t permissions = 0644);

  bool valid() const;
  explicit operator bool() const { return valid(); }
  NativeFile native() const { return handle_; }
  const std::string& path() const { return path_; }

  // Reads up to `size` bytes from the current position; 0 at the end of the file.
  [[nodiscard]] Result<std::size_t> read(void* buffer, std::size_t size);
  // Reads up to `size` bytes at `offset`, the current position left as it was where the system
  // allows it; 0 at or past the end of the file.
  [[nodiscard]] Result<std::size_t> readAt(void* buffer, std::size_t size, std::int64_t offset);
  // Moves the current position to `offset` from the start.
  [[nodiscard]] Status seek(std::int64_t offset);
  // Writes every byte of `data` at the current position.
  [[nodiscard]] Status write(std::string_view data);
  // Flushes what was written to stable storage.
  [[nodiscard]] Status flush();
  // Cuts the file, or extends it with zeros, to `length` bytes.
  [[nodiscard]] Status truncate(std::int64_t length);
  // The file's length.
  [[nodiscard]] Result<std::int64_t> size();
  // Settles the permission bits to `mode`, whatever the umask; nothing where the system has none.
  [[nodiscard]] Status setPermissions(mode_t mode);
  // Tells the system the file will be read once from start to end (read-ahead), where it
  // takes such advice.
  void adviseSequential();
  // What the system tells of the open file.
  [[nodiscard]] Result<FileInfo> info();
  // Flushes everything written to the file system that holds the file where the system can do
  // that in one call (Linux); elsewhere this file only, as flush().
  [[nodiscard]] Status flushFileSystem();
  // A short named text kept with the file itself, which moves and goes with it: an extended
  // attribute "user.<name>" (POSIX), an alternate data stream "<file>:<name>" (NTFS). Empty when
  // there is none, it is longer than `limit`, or the file system keeps none.
  std::string readRecord(const std::string& name, std::size_t limit);
  // Records `value` under `name`; false where the file system cannot keep it.
  bool writeRecord(const std::string& name, std::string_view value);
  // Takes the exclusive lock of the file without waiting: true when taken, false when another
  // open of the file (in this process or another) holds it. It goes with the close.
  [[nodiscard]] Result<bool> tryLock();
  // Closes the file, reporting what the close reports (a delayed write error).
  [[nodiscard]] Status close();

 private:
  File(NativeFile handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void reset();

#ifdef _WIN32
  NativeFile handle_ = reinterpret_cast<void*>(-1);  // INVALID_HANDLE_VALUE
#else
  NativeFile handle_ = -1;
#endif
  std::string path_;
};

#ifndef _WIN32
// The same from what stat answered, for code that calls it on its own (fstatat, say).
FileInfo fileInfoOf(const struct stat& info);
#endif

// Whether the file system can hold a name `name` (UTF-8) with `extra` more ASCII characters
// after it: 255 bytes on Linux, 255 UTF-16 units on Windows.
bool nameFits(std::string_view name, std::size_t extra = 0);
// Whether the system takes a path `path` with `extra` more ASCII characters after it.
bool pathFits(std::string_view path, std::size_t extra = 0);

// What the system tells of the file at `path`; with `followLinks` false, of a link itself.
[[nodiscard]] Result<FileInfo> statPath(const std::string& path, bool followLinks = true);

// Renames `from` onto `to`, replacing a file there, as one step: a reader of `to` sees the old
// or the new file, whole. Both are in one folder (or at least on one volume).
[[nodiscard]] Status replaceFile(const std::string& from, const std::string& to);

// Gives the file `from` a second name `to`, which must not exist (a hard link).
[[nodiscard]] Status linkFile(const std::string& from, const std::string& to);

// Removes the file `path`; a missing one fails with kNotExist.
[[nodiscard]] Status removeFile(const std::string& path);

// Sets the last modification time of the file `path` to `unixSeconds` (whole seconds since 1970,
// UTC), leaving its other times as they are.
[[nodiscard]] Status setModificationTime(const std::string& path, std::int64_t unixSeconds);

// Removes the folder `path` when it is empty; one that holds anything stays, and that fails.
[[nodiscard]] Status removeEmptyFolder(const std::string& path);

// The names in the folder `path`, "." and ".." left out, in the system's order. The folder is
// closed before this returns. Fails with "open folder <path>: ..." or "read folder <path>: ...".
[[nodiscard]] Result<std::vector<std::string>> listFolder(const std::string& path);

// Removes the folder `path` with everything in it, never following a link it meets inside (a
// link is removed, not what it leads to); a missing folder is no error.
[[nodiscard]] Status removeTree(const std::string& path);

// (writeAll of file.h, for POSIX file descriptors, is not in the Windows build: a File writes.)

// Makes the entries of the folder `path` durable (a rename into it) where the system needs it
// done apart from the files; a folder that cannot be flushed is no error.
void flushFolder(const std::string& path);

}  // namespace qor
