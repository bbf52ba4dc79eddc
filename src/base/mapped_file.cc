/*
 * Moves hand over the mapping and leave the source empty, so one object unmaps it. ReleaseBehind
 * turns a reader's remaining count into an offset and releases in steps.
 */
#include "base/mapped_file.h"

#include <utility>

namespace qor {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      released_(std::exchange(other.released_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    this->~MappedFile();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    released_ = std::exchange(other.released_, 0);
  }
  return *this;
}

void ReleaseBehind::readUpTo(std::size_t remaining) {
  const std::size_t offset = file_->text().size() - remaining;
  // With a 4 MiB step, reaching 5 MiB releases up to there and waits for 9.
  if (offset < next_) return;
  file_->release(offset);
  next_ = offset + kStep;
}

}  // namespace qor
