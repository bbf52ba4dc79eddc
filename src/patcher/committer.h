// Putting verified partial files in place in groups: one flush to disk for many files, and only
// then their renames, so that a power cut leaves each destination old or new, never garbage,
// while the run pays for one flush per group instead of one per file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "patcher/manifest.h"

namespace qor::patcher {

// When a group is committed: once it holds `files` files or `bytes` bytes, or once its first
// file has waited `wait`, whichever comes first. The bounds keep progress and the count of
// files put in place moving, and what a crash leaves to be hashed again small.
struct CommitLimits {
  std::size_t files = 1024;
  std::int64_t bytes = 256ll << 20;
  std::chrono::milliseconds wait{500};
};

// How a group reaches the disk.
enum class GroupFlush {
  // One flush of each file system the group's files lie on (syncfs); where the system has no
  // such flush (Windows), EachFile.
  FileSystem,
  EachFile,  // every file flushed on its own, several at once
};

// Runs its own thread. add() may be called from any thread until finish().
class Committer {
 public:
  // Called on the committer's thread for each file renamed into place, after its group's flush.
  using OnPlaced = std::function<void(const File& file, const std::string& dest)>;
  // Called on the committer's thread with each failure: a failed flush, after which nothing
  // more is renamed (the group's partial files stay for the next run to judge), or a failed
  // replace of one file (see replace), after which the group's other files still go in place.
  using OnFailed = std::function<void(const Error& err)>;

  Committer(OnPlaced onPlaced, OnFailed onFailed, CommitLimits limits = {},
            GroupFlush flush = GroupFlush::FileSystem);
  ~Committer();
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // Hands over "<dest>.qorpart", a verified copy of `file` (which must outlive finish()). Blocks
  // while the waiting group is full and the group before it is still being committed. With
  // `clearFolder`, a folder (never a link to one) standing at `dest` is removed with everything
  // in it right before the rename; a folder that cannot be removed fails that file alone.
  void add(const File& file, std::string dest, bool clearFolder = false);

  // Commits whatever waits and ends the thread; returns once every callback has returned.
  void finish();

 private:
  struct Waiting {
    const File* file;
    std::string dest;
    bool clearFolder = false;
  };

  void loop();
  bool due(std::chrono::steady_clock::time_point now) const;
  bool full() const;
  void commit(const std::vector<Waiting>& group);
  Status flushGroup(const std::vector<Waiting>& group) const;

  const OnPlaced onPlaced_;
  const OnFailed onFailed_;
  const CommitLimits limits_;
  const GroupFlush flush_;
  bool broken_ = false;  // a flush failed; only the committer's thread uses it

  std::mutex mu_;                 // guards the members below
  std::condition_variable due_;   // the committer waits for a group to fall due
  std::condition_variable room_;  // add() waits for room in the waiting group
  std::vector<Waiting> waiting_;
  std::int64_t waitingBytes_ = 0;
  std::optional<std::chrono::steady_clock::time_point> firstAt_;
  bool finishing_ = false;
  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace qor::patcher
