// A large file read in place through a read-only mapping rather than copied into memory, its
// pages given back as the reading moves past them: a reader that goes through it once from the
// start never holds more than a few megabytes of it.
//
// Only for files that nothing truncates while they are mapped (the engine's own state files,
// always replaced by a rename under the engine's lock): reading a page cut off from the file
// would stop the process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qor {

class MappedFile {
 public:
  // Fails like readFile: kNotExist for a missing file, "<path>: file is larger than <limit>
  // bytes" past `limit`.
  [[nodiscard]] static Result<MappedFile> open(const std::string& path, std::size_t limit);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view text() const { return {data_, size_}; }

  // Gives back the whole pages before `offset`. They stay readable (a read brings them back
  // from the file), but no longer count in the process's memory.
  void release(std::size_t offset);

 private:
  MappedFile(const char* data, std::size_t size) : data_(data), size_(size) {}

  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t released_ = 0;
};

// Calls release on `file` every few megabytes as a reader reports how far it has read.
class ReleaseBehind {
 public:
  explicit ReleaseBehind(MappedFile* file) : file_(file) {}
  // `remaining`: how many bytes of the text the reader has not read yet.
  void readUpTo(std::size_t remaining);

 private:
  static constexpr std::size_t kStep = 4u << 20;
  MappedFile* file_;
  std::size_t next_ = kStep;
};

}  // namespace qor
