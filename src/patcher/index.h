// The local index: what the engine has verified on disk, so that an unchanged file is never
// read again.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"

namespace qor::patcher {

// As long as the file still has exactly this length and modification time, its digest is SHA256.
struct IndexEntry {
  std::int64_t Size = 0;
  std::int64_t ModUnixNano = 0;  // nanoseconds since 1970-01-01 00:00 UTC
  std::string SHA256;

  bool operator==(const IndexEntry&) const = default;
};

// Keyed by manifest path; ordered by bytes, which is also the order of the file's members.
class Index {
 public:
  std::map<std::string, IndexEntry>& entries() { return entries_; }
  const std::map<std::string, IndexEntry>& entries() const { return entries_; }

  // Adds or replaces an entry, remembering whether anything changed.
  void set(const std::string& path, IndexEntry entry);
  const IndexEntry* find(const std::string& path) const;

  // Writes the index as compact JSON through a temporary file and a rename (writeFileAtomic),
  // creating the folder.
  [[nodiscard]] Status Save(const std::string& path) const;

  // True once set() changed an entry since loading.
  bool changed() const { return changed_; }

 private:
  std::map<std::string, IndexEntry> entries_;
  bool changed_ = false;
};

// Never fails: a missing, empty, truncated or otherwise unusable file gives an empty index;
// an entry of the wrong shape is left out.
Index LoadIndex(const std::string& path);

}  // namespace qor::patcher
